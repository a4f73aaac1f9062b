// Starting connections on threads of their own and taking them out of the books as they end.
#include "ffserver/net/ConnectionManager.h"

#include <chrono>

namespace ffserver::net {

namespace {

// How long a stop lets the connections answer the requests they are serving.
constexpr std::chrono::seconds kAnswerGrace{1};

} // namespace

ConnectionManager::~ConnectionManager() {
    stopAll();
}

bool ConnectionManager::start(std::unique_ptr<Connection> connection) {
    const std::uint64_t id = connection->id();
    Connection* served = connection.get();
    std::vector<std::thread> finished;
    {
        std::lock_guard lock(mutex_);
        if (stopping_)
            return false;
        open_[id].connection = std::move(connection);
        ++starting_;
        finished.swap(done_);
    }
    // The threads of connections that have ended are about to return, if they have not: a
    // new thread comes only once they are gone, so that a flood of connections that end
    // (evicted, refused at logon) cannot pile up threads faster than they go.
    for (auto& thread : finished)
        thread.join();
    // The thread is made without the lock, which connections that end need.
    std::thread thread;
    try {
        thread = std::thread([this, served, id] {
            served->run();
            ended(id);
        });
    } catch (...) {
        std::lock_guard lock(mutex_);
        open_.erase(id);
        --starting_;
        allEnded_.notify_all();
        throw;
    }
    std::lock_guard lock(mutex_);
    if (const auto it = open_.find(id); it != open_.end())
        it->second.thread = std::move(thread);
    else
        done_.push_back(std::move(thread)); // it has ended already
    --starting_;
    allEnded_.notify_all();
    return true;
}

void ConnectionManager::ended(std::uint64_t id) {
    std::unique_ptr<Connection> connection;
    {
        std::lock_guard lock(mutex_);
        const auto it = open_.find(id);
        connection = std::move(it->second.connection);
        // A thread cannot join itself: the next start() or stopAll() does. Without a thread
        // here yet, start() has still to store it and puts it with the ended ones then.
        if (it->second.thread.joinable())
            done_.push_back(std::move(it->second.thread));
        open_.erase(it);
        allEnded_.notify_all();
    }
    // Out of the books, so no stop() can reach it any more: its socket closes now.
    connection.reset();
}

void ConnectionManager::evict(std::uint64_t id) {
    std::unique_lock lock(mutex_);
    const auto it = open_.find(id);
    if (it == open_.end())
        return;
    it->second.connection->evict();
    // The evicted connection is a stranger told to go, which it does at once: waiting for it
    // keeps a flood of newcomers evicting each other from piling up threads that are still
    // on their way out. The bound is only for safety; a slow one goes on ending by itself.
    allEnded_.wait_for(lock, std::chrono::seconds(5), [&] { return !open_.contains(id); });
}

void ConnectionManager::stopAll() {
    std::vector<std::thread> finished;
    {
        std::unique_lock lock(mutex_);
        stopping_ = true;
        const auto allEnded = [this] { return open_.empty() && starting_ == 0; };
        // First nothing more is read, so that a request being served (one the stopping engine
        // has just refused, say) is still answered; a connection whose peer takes no answer
        // is cut off after a moment.
        for (auto& [id, entry] : open_)
            entry.connection->stopReading();
        if (!allEnded_.wait_for(lock, kAnswerGrace, allEnded))
            for (auto& [id, entry] : open_)
                entry.connection->stop();
        allEnded_.wait(lock, allEnded);
        finished.swap(done_);
    }
    for (auto& thread : finished)
        thread.join();
}

std::size_t ConnectionManager::count() const {
    std::lock_guard lock(mutex_);
    return open_.size();
}

} // namespace ffserver::net
