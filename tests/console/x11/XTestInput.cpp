// Input sent to windows through the X server from the test's own connection.
#include "tests/console/x11/XTestInput.h"

#include <cstdlib>
#include <cstring>
#include <memory>

namespace console_test {

namespace {

template <typename T> std::unique_ptr<T, decltype(&std::free)> Owned(T* reply) {
    return {reply, &std::free};
}

} // namespace

XTestInput::XTestInput() {
    int screen = 0;
    c_ = xcb_connect(nullptr, &screen);
    if (xcb_connection_has_error(c_) != 0)
        return;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c_));
    for (int i = 0; i < screen && it.rem > 0; ++i)
        xcb_screen_next(&it);
    root_ = it.data != nullptr ? it.data->root : 0;
}

XTestInput::~XTestInput() {
    xcb_disconnect(c_);
}

bool XTestInput::Connected() const {
    return xcb_connection_has_error(c_) == 0 && root_ != 0;
}

std::uint8_t XTestInput::KeycodeOf(std::uint32_t keysym) {
    const xcb_setup_t* setup = xcb_get_setup(c_);
    const auto first = setup->min_keycode;
    const auto count = static_cast<std::uint8_t>(setup->max_keycode - first + 1);
    auto reply = Owned(
        xcb_get_keyboard_mapping_reply(c_, xcb_get_keyboard_mapping(c_, first, count), nullptr));
    if (!reply)
        return 0;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply.get());
    const int perCode = reply->keysyms_per_keycode;
    for (int code = 0; code < count; ++code)
        for (int i = 0; i < perCode; ++i)
            if (syms[code * perCode + i] == keysym)
                return static_cast<std::uint8_t>(first + code);
    return 0;
}

void XTestInput::Send(xcb_window_t window, const void* event) {
    // No event mask: the event goes to the program that made the window.
    xcb_send_event(c_, 0, window, XCB_EVENT_MASK_NO_EVENT, static_cast<const char*>(event));
}

void XTestInput::Key(xcb_window_t window, std::uint32_t keysym) {
    xcb_key_press_event_t key{};
    key.detail = KeycodeOf(keysym);
    key.root = root_;
    key.event = window;
    key.same_screen = 1;
    key.response_type = XCB_KEY_PRESS;
    Send(window, &key);
    key.response_type = XCB_KEY_RELEASE;
    Send(window, &key);
    xcb_flush(c_);
}

void XTestInput::Click(xcb_window_t window, int x, int y) {
    xcb_button_press_event_t button{};
    button.detail = 1;
    button.root = root_;
    button.event = window;
    button.event_x = static_cast<std::int16_t>(x);
    button.event_y = static_cast<std::int16_t>(y);
    button.same_screen = 1;
    button.response_type = XCB_BUTTON_PRESS;
    Send(window, &button);
    button.response_type = XCB_BUTTON_RELEASE;
    button.state = XCB_BUTTON_MASK_1;
    Send(window, &button);
    xcb_flush(c_);
}

void XTestInput::Sync() {
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
}

std::optional<xcb_window_t> XTestInput::FindWindow(const std::string& title, xcb_window_t besides) {
    auto tree = Owned(xcb_query_tree_reply(c_, xcb_query_tree(c_, root_), nullptr));
    if (!tree)
        return std::nullopt;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
        if (children[i] == besides)
            continue;
        auto attributes = Owned(xcb_get_window_attributes_reply(
            c_, xcb_get_window_attributes(c_, children[i]), nullptr));
        if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE)
            continue;
        auto name =
            Owned(xcb_get_property_reply(c_,
                                         xcb_get_property(c_, 0, children[i], XCB_ATOM_WM_NAME,
                                                          XCB_GET_PROPERTY_TYPE_ANY, 0, 256),
                                         nullptr));
        if (!name)
            continue;
        const std::string value(
            static_cast<const char*>(xcb_get_property_value(name.get())),
            static_cast<std::size_t>(xcb_get_property_value_length(name.get())));
        if (value == title)
            return children[i];
    }
    return std::nullopt;
}

} // namespace console_test
