// Which target stands for a format name among those a clipboard owner offers: the order of
// preference every Linux transport is chosen by.
#include "gtk/Targets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Names = std::vector<std::string>;

TEST(Targets, CandidatesAreTheNameThenItsMimeTypesInOrder) {
    EXPECT_EQ(vcl::platform::Candidates(u"Rich Text Format"),
              (Names{"Rich Text Format", "text/rtf", "application/rtf", "text/richtext"}));
    EXPECT_EQ(vcl::platform::Candidates(u"HTML Format"), (Names{"HTML Format", "text/html"}));
    EXPECT_EQ(vcl::platform::Candidates(u"Quzelle Format"), (Names{"Quzelle Format"}));
    // The table knows the names exactly as they are registered.
    EXPECT_EQ(vcl::platform::Candidates(u"rich text format"), (Names{"rich text format"}));
}

TEST(Targets, TheFirstCandidateOfferedIsChosen) {
    struct Case {
        const char16_t* name;
        Names offered;
        std::string chosen;
    };
    const Case cases[] = {
        // Preference decides, not the order of the offer.
        {u"Rich Text Format",
         {"text/richtext", "text/plain", "application/rtf"},
         "application/rtf"},
        {u"Rich Text Format", {"text/richtext"}, "text/richtext"},
        // The literal name wins over its MIME types.
        {u"Rich Text Format", {"text/rtf", "Rich Text Format"}, "Rich Text Format"},
        {u"HTML Format", {"text/rtf", "text/html"}, "text/html"},
        {u"HTML Format", {"text/html", "HTML Format"}, "HTML Format"},
        {u"Quzelle Format", {"TARGETS", "Quzelle Format"}, "Quzelle Format"},
        // None offered: nothing chosen. Other names have no equivalents, and names are exact.
        {u"Rich Text Format", {"text/plain", "UTF8_STRING"}, ""},
        {u"Rich Text Format", {}, ""},
        {u"HTML Format", {"text/rtf"}, ""},
        {u"Quzelle Format", {"text/rtf", "text/html", "quzelle format"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(vcl::ToUtf8(c.name) + " among " + ::testing::PrintToString(c.offered));
        EXPECT_EQ(vcl::platform::ChooseTarget(c.name, c.offered), c.chosen);
    }
}

} // namespace
