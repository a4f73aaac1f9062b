// Base of the client, session and database components: a name and an open state.
#pragma once

#include <string>

namespace ff {

// Not thread-safe: a component is used from one thread (the GUI thread) at a time.
class TffDBListItem {
public:
    virtual ~TffDBListItem() = default;
    TffDBListItem(const TffDBListItem&) = delete;
    TffDBListItem& operator=(const TffDBListItem&) = delete;

    // Whether the component is open.
    bool Active() const { return active_; }
    // true opens the component (and what it depends on: client before session before
    // database), false closes it (and what depends on it). Opening an open component or
    // closing a closed one does nothing. Blocks while talking to the server. Throws
    // EffDatabaseError on failure; a component that fails to open stays closed.
    void SetActive(bool active);
    void Open() { SetActive(true); }
    void Close() { SetActive(false); }

protected:
    TffDBListItem() = default;
    virtual void DoOpen() = 0;  // on success the component is open
    virtual void DoClose() = 0; // must not throw
    void MarkClosed() { active_ = false; }

private:
    bool active_ = false;
};

} // namespace ff
