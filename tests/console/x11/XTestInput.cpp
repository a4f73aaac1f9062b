// Input sent to windows through the X server from the test's own connection.
#include "tests/console/x11/XTestInput.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <poll.h>

namespace console_test {

namespace {

// Talks to the X server over one private xcb connection: it builds input events by hand, sends
// them to windows, and queries or changes the state of the root window. Replies come back as
// malloc'ed blocks, which this wrapper frees; a null reply means the request failed, and callers
// test for it. Requests are queued on the client side, so methods end with a flush when sending is
// enough and with Sync when the server must have acted before they return.
template <typename T> std::unique_ptr<T, decltype(&std::free)> Owned(T* reply) {
    return {reply, &std::free};
}

} // namespace

XTestInput::XTestInput() {
    int screen = 0;
    // xcb_connect does not return null even on failure, so the error check here and the disconnect
    // in the destructor both have a valid object to work on.
    c_ = xcb_connect(nullptr, &screen);
    if (xcb_connection_has_error(c_) != 0)
        return;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c_));
    // The display string may name a screen other than the first; step to it, since windows are
    // looked up under that screen's root.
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

// Searches the server's keyboard table, which holds perCode keysyms for each keycode, starting at
// min_keycode. With min_keycode 8, a match in row 28 gives keycode 36. The result 0 means not
// found, as X keycodes start at 8.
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

// The server protocol fixes an event at 32 bytes and xcb reads that many from `event`, so pass a
// complete xcb event structure.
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
    // Without the flush both events could stay in xcb's output buffer while the test waits for
    // their effect.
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
    // The state field describes the buttons held just before the event: none at the press, button
    // 1 at the release.
    button.state = XCB_BUTTON_MASK_1;
    Send(window, &button);
    xcb_flush(c_);
}

xcb_atom_t XTestInput::Atom(const char* name) {
    auto reply = Owned(xcb_intern_atom_reply(
        c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr));
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

void XTestInput::CloseRequest(xcb_window_t window) {
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    // Format 32 makes the receiver read the data as 32-bit values, which is how the two entries
    // below are stored.
    message.format = 32;
    message.window = window;
    message.type = Atom("WM_PROTOCOLS");
    message.data.data32[0] = Atom("WM_DELETE_WINDOW");
    message.data.data32[1] = XCB_CURRENT_TIME;
    Send(window, &message);
    xcb_flush(c_);
}

void XTestInput::CoverAndUncover(int x, int y, int width, int height, std::uint32_t rgb) {
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    const xcb_window_t cover = xcb_generate_id(c_);
    // Values must follow the order of their mask bits: the background pixel first, then
    // override-redirect.
    const std::uint32_t values[] = {rgb, 1};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, cover, root_, static_cast<std::int16_t>(x),
                      static_cast<std::int16_t>(y), static_cast<std::uint16_t>(width),
                      static_cast<std::uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c_, cover);
    Sync();
    xcb_unmap_window(c_, cover);
    xcb_destroy_window(c_, cover);
    Sync();
}

bool XTestInput::WaitForTopLevelChange(std::chrono::milliseconds timeout) {
    // Root events are selected on the first call only, so changes made before it are not reported.
    // A caller should look for its window before waiting and again after a timeout.
    if (!watchingRoot_) {
        const std::uint32_t mask =
            XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_change_window_attributes(c_, root_, XCB_CW_EVENT_MASK, &mask);
        watchingRoot_ = true;
        Sync();
    }
    xcb_flush(c_);
    bool seen = false;
    // Reading a reply, as Sync or FindWindow does, can move events from the socket into xcb's own
    // queue. Polling the descriptor alone would miss those, so the queue is emptied first.
    while (xcb_generic_event_t* event = xcb_poll_for_event(c_)) {
        std::free(event);
        seen = true;
    }
    if (seen)
        return true;
    pollfd fd{xcb_get_file_descriptor(c_), POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(timeout.count())) <= 0)
        return false;
    // Empty the queue so that this burst of events does not end the next wait at once.
    while (xcb_generic_event_t* event = xcb_poll_for_event(c_))
        std::free(event);
    return true;
}

std::optional<std::array<int, 4>> XTestInput::Geometry(xcb_window_t window) {
    auto geometry = Owned(xcb_get_geometry_reply(c_, xcb_get_geometry(c_, window), nullptr));
    // The position in the geometry reply is relative to the parent, so the window's origin (0, 0)
    // is translated to root coordinates instead.
    auto origin = Owned(xcb_translate_coordinates_reply(
        c_, xcb_translate_coordinates(c_, window, root_, 0, 0), nullptr));
    if (!geometry || !origin)
        return std::nullopt;
    return std::array<int, 4>{origin->dst_x, origin->dst_y, geometry->width, geometry->height};
}

void XTestInput::SetResources(const std::string& resources) {
    if (resources.empty())
        xcb_delete_property(c_, root_, XCB_ATOM_RESOURCE_MANAGER);
    else
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, root_, XCB_ATOM_RESOURCE_MANAGER,
                            XCB_ATOM_STRING, 8, static_cast<std::uint32_t>(resources.size()),
                            resources.data());
    // Once this returns, a program started afterwards finds the new property when it connects.
    Sync();
}

void XTestInput::Sync() {
    // The server handles one connection's requests in order, so the reply to this cheap query
    // proves that the earlier ones are done.
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
}

std::optional<xcb_window_t> XTestInput::FindWindow(const std::string& title, xcb_window_t besides) {
    auto tree = Owned(xcb_query_tree_reply(c_, xcb_query_tree(c_, root_), nullptr));
    if (!tree)
        return std::nullopt;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    // Children come in stacking order, bottom first, so of several windows with the same title the
    // lowest is returned.
    for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
        if (children[i] == besides)
            continue;
        // A window may vanish between the tree query and this one; its reply is then null and the
        // search goes on.
        auto attributes = Owned(xcb_get_window_attributes_reply(
            c_, xcb_get_window_attributes(c_, children[i]), nullptr));
        if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE)
            continue;
        // The length counts 4-byte units, so up to 1024 bytes of the title are read.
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
