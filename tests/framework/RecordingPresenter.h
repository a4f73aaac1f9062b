// An error presenter for tests: records what the error box would show instead of showing it.
#pragma once

#include "framework/ErrorBox.h"
#include "framework/TApplication.h"

#include <QString>
#include <memory>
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

// Records the error boxes shown while it lives, in place of the application's presenter, and
// puts the previous presenter back when it goes.
class ErrorBoxRecording {
public:
    ErrorBoxRecording()
        : previous_(framework::Application().SetErrorPresenter(
              std::make_unique<RecordingPresenter>(&shown))) {}
    ~ErrorBoxRecording() { framework::Application().SetErrorPresenter(std::move(previous_)); }
    ErrorBoxRecording(const ErrorBoxRecording&) = delete;
    ErrorBoxRecording& operator=(const ErrorBoxRecording&) = delete;

    std::vector<ShownError> shown;

private:
    std::unique_ptr<framework::ErrorPresenter> previous_;
};

} // namespace testing_support
