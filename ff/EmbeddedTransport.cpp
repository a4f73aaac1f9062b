// Requests to the in-process engine: direct calls.
#include "ff/EmbeddedTransport.h"

#include "ff/AnswerReason.h"

namespace ff {

namespace {

// The engine's code, its reason kept for the result check.
std::int32_t answered(const ffserver::Status& result) {
    RememberAnswer(result.code(), result.reason());
    return result.code();
}

} // namespace

EmbeddedTransport::EmbeddedTransport(std::shared_ptr<ffserver::Engine> engine,
                                     std::int32_t statusWaitMs)
    : engine_(std::move(engine)), client_(engine_->connectClient("embedded")),
      serverName_(engine_->config().serverName), statusWaitMs_(statusWaitMs) {}

EmbeddedTransport::~EmbeddedTransport() {
    engine_->releaseClient(client_);
}

std::int32_t EmbeddedTransport::listAliases(std::vector<std::string>& names) {
    return answered(engine_->listAliases(names));
}
std::int32_t EmbeddedTransport::listTables(const std::string& alias, const std::string& pattern,
                                           bool withExtension, std::vector<std::string>& names) {
    return answered(engine_->listTables(alias, pattern, withExtension, names));
}
std::int32_t EmbeddedTransport::openDatabase(const std::string& alias, std::uint32_t& database) {
    return answered(engine_->openDatabase(client_, alias, database));
}
std::int32_t EmbeddedTransport::closeDatabase(std::uint32_t database) {
    return answered(engine_->closeDatabase(client_, database));
}
std::int32_t EmbeddedTransport::openTable(std::uint32_t database, const std::string& table,
                                          ffserver::OpenMode mode, std::int32_t timeoutMs,
                                          std::uint32_t& cursor, ffserver::Dictionary& dictionary) {
    return answered(
        engine_->openTable(client_, database, table, mode, timeoutMs, cursor, dictionary));
}
std::int32_t EmbeddedTransport::closeTable(std::uint32_t cursor) {
    return answered(engine_->closeTable(client_, cursor));
}
std::int32_t EmbeddedTransport::startRebuild(std::uint32_t database, const std::string& table,
                                             std::int32_t indexNumber, const std::string& indexName,
                                             std::int32_t& task) {
    return answered(
        engine_->startRebuildIndex(client_, database, table, indexNumber, indexName, task));
}
std::int32_t EmbeddedTransport::startPack(std::uint32_t database, const std::string& table,
                                          std::int32_t& task) {
    return answered(engine_->startPack(client_, database, table, task));
}
std::int32_t EmbeddedTransport::taskStatus(std::int32_t task, std::int32_t waitMs,
                                           ffserver::RebuildStatus& status) {
    return answered(engine_->taskStatus(task, waitMs, status));
}
std::int32_t EmbeddedTransport::listTasks(std::vector<ffserver::TaskInfo>& tasks) {
    return answered(engine_->listTasks(tasks));
}
std::int32_t EmbeddedTransport::cancelTask(std::int32_t task) {
    return answered(engine_->cancelTask(task));
}

} // namespace ff
