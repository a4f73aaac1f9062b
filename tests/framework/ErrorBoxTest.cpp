// The error box's text rule and what reaches the presenter.
#include "framework/ErrorBox.h"

#include "framework/TApplication.h"
#include "tests/framework/RecordingPresenter.h"

#include <gtest/gtest.h>
#include <stdexcept>

namespace {

TEST(ErrorBoxText, AppendsFullStopOnlyAfterCharactersAboveIt) {
    static const struct {
        const char* message;
        const char* shown;
    } cases[] = {
        {"Could not find object.", "Could not find object."}, // already ends in "."
        {"Stop!", "Stop!"},                                   // "!" is below "."
        {"trailing space ", "trailing space "},               // so is a space
        {"", ""},                                             // nothing to end
        {"a comma,", "a comma,"},                             // "," is below "."
        {"a dash-", "a dash-"},                               // "-" is below "."
        {"a slash/", "a slash/."},                            // "/" is just above
        {"FlashFiler: Could not find object. [$2208/8712]",
         "FlashFiler: Could not find object. [$2208/8712]."},
        {"no stop", "no stop."},
        // a reason on the lines after the first: the rule is the first line's
        {"FlashFiler: Table is read only. [$220B/8715]\nalias Sales, table t: owned by role x",
         "FlashFiler: Table is read only. [$220B/8715].\nalias Sales, table t: owned by role x"},
        {"Done.\nthe reason", "Done.\nthe reason"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(framework::ErrorBoxText(QString::fromUtf8(c.message)), QString::fromUtf8(c.shown))
            << "message: \"" << c.message << "\"";
}

TEST(ErrorBox, ShowsTitleAsCaptionAndMessageOfException) {
    std::vector<testing_support::ShownError> shown;
    {
        testing_support::ErrorBoxRecording recording;
        framework::Application().ShowException(
            std::make_exception_ptr(std::runtime_error("Disk full")));
        framework::Application().ShowException(std::make_exception_ptr(42));
        shown = recording.shown;
    }

    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].caption, QStringLiteral("Corvane"));
    EXPECT_EQ(shown[0].text, QStringLiteral("Disk full."));
    EXPECT_EQ(shown[1].text, QStringLiteral("Unknown exception."));
}

} // namespace
