// Test helper: plays a top-level window on the desktop bus with a chosen class name and a chosen
// answer to the identification query, and reports on stdout every message it handles.
//
//   desktop_window_helper --class NAME --answer N [--no-register]
//
// Prints "ready <window id>" once published, then one line per message:
// "getid", "restore token=<token>", "param <atom> <text as hex>", "msg <n> <wParam> <lParam>", and
// "error <message>" for what a handler threw.
#include "instance/PrevInst.h"
#include "platform/Desktop.h"

#include <QCoreApplication>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

std::string hex(const char* data, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        const auto c = static_cast<unsigned char>(data[i]);
        out += digits[c >> 4];
        out += digits[c & 0xF];
    }
    return out;
}

} // namespace

int main(int argc, char** argv) {
    std::string className = "TFrmPXMain";
    long long answer = PrevInst::AppID;
    bool registerMessages = true;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--class") == 0 && i + 1 < argc)
            className = argv[++i];
        else if (std::strcmp(argv[i], "--answer") == 0 && i + 1 < argc)
            answer = std::stoll(argv[++i], nullptr, 0);
        else if (std::strcmp(argv[i], "--no-register") == 0)
            registerMessages = false;
    }
    QCoreApplication app(argc, argv);
    using namespace PrevInst;
    if (registerMessages) {
        wm_KTAppGetID = desktop::registerWindowMessage(kGetIDName);
        wm_KTAppRestore = desktop::registerWindowMessage(kRestoreName);
        wm_KTAppPrevInstParm = desktop::registerWindowMessage(kPrevInstParmName);
    }
    try {
        desktop::DesktopWindow window(className, [answer](desktop::Message& m) {
            if (m.msg != 0 && m.msg == wm_KTAppGetID) {
                m.result = answer;
                say("getid");
            } else if (m.msg != 0 && m.msg == wm_KTAppRestore) {
                say("restore token=" + desktop::currentActivationToken());
            } else if (m.msg != 0 && m.msg == wm_KTAppPrevInstParm) {
                char text[260];
                const std::size_t n = desktop::globalGetAtomName(
                    static_cast<desktop::Atom>(m.wParam & 0xFFFF), text, sizeof text);
                if (n == 0)
                    desktop::raiseLastOSError();
                say("param " + std::to_string(m.wParam & 0xFFFF) + " " + hex(text, n));
            } else {
                say("msg " + std::to_string(m.msg) + " " + std::to_string(m.wParam) + " " +
                    std::to_string(m.lParam));
            }
        });
        window.setErrorSink([](std::exception_ptr error) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                say(std::string("error ") + e.what());
            }
        });
        say("ready " + std::to_string(window.id()));
        return app.exec();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
