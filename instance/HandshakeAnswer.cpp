// The single-instance handshake, answering side.
#include "instance/HandshakeAnswer.h"

#include "framework/TForm.h"
#include "framework/TMessage.h"
#include "instance/ApplicationForward.h"
#include "instance/FormPublication.h"
#include "instance/PrevInst.h"
#include "platform/Desktop.h"

#include <string>

namespace PrevInst {

void StartAnswering(framework::TForm& mainWindow) {
    wm_KTAppGetID = desktop::registerWindowMessage(kGetIDName);
    wm_KTAppRestore = desktop::registerWindowMessage(kRestoreName);
    wm_KTAppPrevInstParm = desktop::registerWindowMessage(kPrevInstParmName);
    // The identification answer never changes, so the bus gives it without the GUI thread,
    // from the moment the window can be found: a second start then finds this instance also
    // while the loop is blocked, instead of becoming a second instance on the same files.
    TryPublishForm(mainWindow, {{wm_KTAppGetID, AppID}});
}

void AnswerHandshake(framework::TForm& mainWindow, framework::TMessage& message) {
    if (message.Msg == 0)
        return;
    if (message.Msg == wm_KTAppGetID) {
        message.Result = AppID;
    } else if (message.Msg == wm_KTAppRestore) {
        BringApplicationForward(&mainWindow);
    } else if (message.Msg == wm_KTAppPrevInstParm) {
        char text[260];
        const std::size_t length = desktop::globalGetAtomName(
            static_cast<desktop::Atom>(message.WParam & 0xFFFF), text, sizeof text);
        if (length == 0)
            desktop::raiseLastOSError();
        // The handed-over command line is read but not acted on: the program has no
        // command-line options of its own.
        [[maybe_unused]] const std::string parameters(text, length);
        if (QWidget* active = ActiveForm(); active != nullptr && active != &mainWindow)
            active->close();
        BringApplicationForward(&mainWindow);
    }
}

} // namespace PrevInst
