// Requests to the in-process engine: direct calls.
#include "ff/EmbeddedTransport.h"

#include "ff/AnswerReason.h"
#include "ffserver/engine/AliasStorage.h"

namespace ff {

namespace {

// The engine's code, its reason kept for the result check.
wire::ResultCode answered(const wire::Status& result) {
    // Forwards each request to the engine as a direct call on the caller's thread, so results land
    // straight in the caller's output arguments. Every engine answer passes through here,
    // successes included: the code and reason are recorded first, then the code alone is returned.
    // Requests on databases and tables carry the client id taken at construction, while the alias,
    // listing and task calls go without it.
    RememberAnswer(result.code(), result.reason());
    return result.code();
}

} // namespace

// engine_ is declared first and so initialised first. The client id and the server name are then
// read through the member, since the parameter `engine` is empty after the move.
EmbeddedTransport::EmbeddedTransport(std::shared_ptr<ffserver::Engine> engine,
                                     std::int32_t statusWaitMs)
    : engine_(std::move(engine)), client_(engine_->connectClient("embedded")),
      serverName_(engine_->config().serverName), statusWaitMs_(statusWaitMs) {}

// The id is released in the body, while engine_ still holds the engine. The members go only
// afterwards, and if this was the last owner the engine goes with them.
EmbeddedTransport::~EmbeddedTransport() {
    engine_->releaseClient(client_);
}

wire::ResultCode EmbeddedTransport::listAliases(std::vector<std::string>& names) {
    return answered(engine_->listAliases(names));
}
wire::ResultCode EmbeddedTransport::listTables(const std::string& alias, const std::string& pattern,
                                               bool withExtension,
                                               std::vector<std::string>& names) {
    return answered(engine_->listTables(alias, pattern, withExtension, names));
}
wire::ResultCode EmbeddedTransport::openDatabase(const std::string& alias,
                                                 wire::DatabaseHandle& database) {
    return answered(engine_->openDatabase(client_, alias, database));
}
wire::ResultCode EmbeddedTransport::closeDatabase(wire::DatabaseHandle database) {
    return answered(engine_->closeDatabase(client_, database));
}
wire::ResultCode EmbeddedTransport::openTable(wire::DatabaseHandle database,
                                              const std::string& table, wire::OpenMode mode,
                                              std::int32_t timeoutMs, wire::CursorHandle& cursor,
                                              wire::Dictionary& dictionary) {
    // timeoutMs goes to the engine unchanged; no time limit is added on this side.
    return answered(
        engine_->openTable(client_, database, table, mode, timeoutMs, cursor, dictionary));
}
wire::ResultCode EmbeddedTransport::closeTable(wire::CursorHandle cursor) {
    return answered(engine_->closeTable(client_, cursor));
}
wire::ResultCode EmbeddedTransport::startRebuild(wire::DatabaseHandle database,
                                                 const std::string& table, std::int32_t indexNumber,
                                                 const std::string& indexName, wire::TaskId& task) {
    // Index number and name are both handed on as given; choosing between them is left to the
    // engine.
    return answered(
        engine_->startRebuildIndex(client_, database, table, indexNumber, indexName, task));
}
wire::ResultCode EmbeddedTransport::startPack(wire::DatabaseHandle database,
                                              const std::string& table, bool online,
                                              wire::TaskId& task) {
    // Only `online` is set from the request; the other pack options keep the engine's defaults.
    ffserver::PackOptions options;
    options.online = online;
    return answered(engine_->startPack(client_, database, table, options, task));
}
wire::ResultCode EmbeddedTransport::startCheck(wire::DatabaseHandle database,
                                               const std::string& table, wire::TaskId& task) {
    return answered(engine_->startCheck(client_, database, table, task));
}
wire::ResultCode EmbeddedTransport::taskFigures(wire::TaskId task, wire::TableSpace& space) {
    // The task id alone names the task. No client id is passed here or in the task calls below, so
    // this transport does not check which client started it.
    return answered(engine_->taskFigures(task, space));
}
wire::ResultCode EmbeddedTransport::taskStatus(wire::TaskId task, std::int32_t waitMs,
                                               wire::RebuildStatus& status) {
    // The wait is the caller's waitMs; the configured statusWaitMs_ is not applied here, so a
    // caller who wants it must pass statusWaitMs() itself.
    return answered(engine_->taskStatus(task, waitMs, status));
}
wire::ResultCode EmbeddedTransport::listTasks(std::vector<wire::TaskInfo>& tasks) {
    return answered(engine_->listTasks(tasks));
}
wire::ResultCode EmbeddedTransport::cancelTask(wire::TaskId task) {
    return answered(engine_->cancelTask(task));
}

} // namespace ff
