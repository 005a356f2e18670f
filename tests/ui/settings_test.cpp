#include <gtest/gtest.h>

#include "unit_Settings.h"

namespace morvane {
namespace {

TEST(SettingsDialog, Caption) {
    JobSettings settings;
    Tfrm_Settings dialog(settings, SettingsPage::General);
    EXPECT_EQ(dialog.windowTitle(), "Output settings");
}

}  // namespace
}  // namespace morvane
