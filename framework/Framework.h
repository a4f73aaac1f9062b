// What the window layer offers: the application object with its title, error box, cursor and
// message processing; the handler guard; the form base class with its window menu; and the
// controls the windows use.
#pragma once

#include "framework/ErrorBox.h"
#include "framework/FormAccessible.h"
#include "framework/FormFont.h"
#include "framework/HandlerGuard.h"
#include "framework/QueuedInputDiscard.h"
#include "framework/StartupFailure.h"
#include "framework/TApplication.h"
#include "framework/TBitBtn.h"
#include "framework/TCheckBox.h"
#include "framework/TComboBox.h"
#include "framework/TForm.h"
#include "framework/TLabel.h"
#include "framework/TMessage.h"
#include "framework/TProgressBar.h"
#include "framework/WindowMenu.h"
