// Providers that wrap the storages of others.
#include "tests/storage/StorageWrapping.h"

namespace ffserver::test {

namespace {

// Everything as `inner` does it, but makeStorage hands the storage to the wrapper.
class WrappingProvider final : public StorageProvider {
public:
    // Each wrapper shares ownership of its inner provider, so it stays usable after the list it
    // came from is gone.
    WrappingProvider(std::shared_ptr<const StorageProvider> inner, StorageWrapper wrap)
        : inner_(std::move(inner)), wrap_(std::move(wrap)) {}

    std::string kind() const override { return inner_->kind(); }
    std::string placeNoun() const override { return inner_->placeNoun(); }
    std::string aliasNoun() const override { return inner_->aliasNoun(); }
    std::string locationWord() const override { return inner_->locationWord(); }
    bool recognises(const std::string& value) const override { return inner_->recognises(value); }
    std::string readLocation(const std::string& value, const std::filesystem::path& base,
                             std::string& location) const override {
        return inner_->readLocation(value, base, location);
    }
    std::vector<std::string> settingNames() const override { return inner_->settingNames(); }
    std::string readSetting(const std::string& setting, const std::string& value,
                            AliasEntry& alias) const override {
        return inner_->readSetting(setting, value, alias);
    }
    std::string checkEntry(const AliasEntry& alias) const override {
        return inner_->checkEntry(alias);
    }
    std::string prepareAlias(const std::string& name, const std::string& value,
                             NewAlias& added) const override {
        return inner_->prepareAlias(name, value, added);
    }
    std::unique_ptr<AliasStorage> makeStorage(const AliasEntry& alias, const ServerConfig& config,
                                              const LogSink& log) const override {
        // The inner provider builds the storage first, so if it throws, the wrapper is not called.
        // What the wrapper returns goes to the caller unchecked, and the alias goes along so that
        // one wrapper can treat aliases differently.
        return wrap_(inner_->makeStorage(alias, config, log), alias);
    }
    void recover(const AliasEntry& alias, const ServerConfig& config,
                 const LogSink& log) const override {
        // Recovery runs on the inner provider directly, so a storage that it might make for itself
        // there does not pass through wrap_.
        inner_->recover(alias, config, log);
    }

private:
    const std::shared_ptr<const StorageProvider> inner_;
    const StorageWrapper wrap_;
};

} // namespace

// The result keeps the order and number of the providers; an empty list gives an empty list. Each
// one gets its own copy of `wrap`, so state captured by value is separate for each provider, while
// a counter meant to cover them all has to be captured by reference or shared pointer.
StorageProviders wrapStorages(const StorageProviders& providers, StorageWrapper wrap) {
    StorageProviders wrapped;
    for (const auto& provider : providers)
        wrapped.push_back(std::make_shared<WrappingProvider>(provider, wrap));
    return wrapped;
}

} // namespace ffserver::test
