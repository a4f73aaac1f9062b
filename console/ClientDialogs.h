// Plugs the Qt dialogs into the database client's server-selection and logon callbacks.
#pragma once

// Installs ServerSelectionDialog and LogonDialog as the client's callbacks. Needs the
// application object; the dialogs are modal and may come up before the main window does.
// Call once at start-up, on the user-interface thread.
void InstallClientDialogs();
