// An error presenter for tests: records what the error box would show instead of showing it.
#pragma once

#include "framework/ErrorBox.h"

#include <QString>
#include <vector>

namespace testing_support {

struct ShownError {
    QString caption;
    QString text;
};

// Install with framework::Application().SetErrorPresenter; read `shown` afterwards.
class RecordingPresenter final : public framework::ErrorPresenter {
public:
    explicit RecordingPresenter(std::vector<ShownError>* shown) : shown_(shown) {}
    void Present(const QString& caption, const QString& text) override {
        shown_->push_back({caption, text});
    }

private:
    std::vector<ShownError>* shown_;
};

} // namespace testing_support
