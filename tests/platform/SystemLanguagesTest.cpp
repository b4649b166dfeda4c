/*
 * Runs preferredLanguages over a table of environments, with a lookup function standing in for the
 * real one.
 */
#include <gtest/gtest.h>

#include <map>

#include "platform/SystemLanguages.h"

namespace qb {
namespace {

TEST(SystemLanguagesTest, ReadsLanguageListOrLocaleVariables) {
    struct Case {
        std::map<std::string, std::string> env;
        std::vector<std::string> expected;
    };
    // LC_ALL beats LC_MESSAGES, which beats LANG, and an empty value counts as unset. LANGUAGE
    // replaces the locale only if one is set and it is neither C nor POSIX: "de:pl::en" gives de,
    // pl, en without the empty piece.
    const std::vector<Case> cases = {
        {{}, {}},
        {{{"LANG", "pl_PL.UTF-8"}}, {"pl_PL.UTF-8"}},
        {{{"LANG", "en_US.UTF-8"}, {"LC_MESSAGES", "pl_PL.UTF-8"}}, {"pl_PL.UTF-8"}},
        {{{"LANG", "en_US.UTF-8"}, {"LC_MESSAGES", "de_DE"}, {"LC_ALL", "pl_PL"}}, {"pl_PL"}},
        {{{"LC_ALL", ""}, {"LANG", "pl_PL"}}, {"pl_PL"}},
        {{{"LANG", "en_GB.UTF-8"}, {"LANGUAGE", "de:pl::en"}}, {"de", "pl", "en"}},
        {{{"LANG", "C"}, {"LANGUAGE", "pl"}}, {"C"}},
        {{{"LC_ALL", "POSIX"}, {"LANGUAGE", "pl"}}, {"POSIX"}},
        {{{"LANGUAGE", "pl"}}, {}},
        {{{"LANG", "pl_PL"}, {"LANGUAGE", ""}}, {"pl_PL"}},
    };
    for (const auto& c : cases) {
        // An absent variable gives nullopt, a variable set to nothing gives an empty string.
        const auto lookup = [&](const char* name) -> std::optional<std::string> {
            auto it = c.env.find(name);
            if (it == c.env.end()) return std::nullopt;
            return it->second;
        };
        EXPECT_EQ(preferredLanguages(lookup), c.expected) << ::testing::PrintToString(c.env);
    }
}

}  // namespace
}  // namespace qb
