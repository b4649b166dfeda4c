/*
 * Checks how a trust rule is matched against a process, how it expires, and how it survives a trip
 * through JSON. The helpers build a rule and a process that match each other by default, and each
 * table row changes a few fields and states the verdict that should follow. The matching loop
 * always asks about the same vault at the same fixed instant, so a verdict depends only on the
 * row. The JSON test starts from the same rule, encodes and decodes it in both date codings, then
 * breaks one key at a time to show what the decoder refuses.
 */
#include <gtest/gtest.h>

#include "models/TrustRule.h"

namespace qb {
namespace {

// A fixed instant keeps the expiry boundaries exact. It is a whole number of seconds, so dates
// derived from it by whole seconds survive the ISO-8601 round trip below.
const Date kNow = Date::fromReference(800000000);

// Sets no optional limit: no team, bundle, vault, expiry, use count or pid. The matching rows add
// the one limit they test, and the JSON test relies on those fields being absent.
TrustRule baseRule(RuleAction action = RuleAction::allow) {
    TrustRule rule;
    rule.id = *Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    rule.executablePath = "/usr/bin/tool";
    rule.processName = "tool";
    rule.action = action;
    rule.createdAt = kNow.adding(-60);
    return rule;
}

// Shares its path with baseRule, so the two match until a row changes something. It carries no
// code signature and no flags; rows described as unsigned depend on that.
ProcessInfoRecord actor(std::string path = "/usr/bin/tool") {
    ProcessInfoRecord p;
    p.pid = 500;
    p.executablePath = std::move(path);
    p.processName = "tool";
    return p;
}

// The parameters take team before bundle, but the positional initializer takes bundle before team.
// Keep that swap when editing, since both are optional strings and the compiler would not notice
// an exchange.
CodeSignatureSummary signedBy(std::optional<std::string> team, std::optional<std::string> bundle, bool valid = true,
                              bool adHoc = false) {
    return CodeSignatureSummary{true, valid, false, adHoc, std::move(bundle), std::move(team), "Dev", {}};
}

TEST(TrustRuleTest, MatchesRunsItsTestsInOrder) {
    struct Case {
        const char* what;
        std::function<void(TrustRule&, ProcessInfoRecord&)> setup;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"same path, no limits", [](TrustRule&, ProcessInfoRecord&) {}, true},
        {"other path", [](TrustRule&, ProcessInfoRecord& p) { p.executablePath = "/tmp/tool"; }, false},
        {"path canonically equal", [](TrustRule& r, ProcessInfoRecord& p) {
             // The first path ends in one precomposed code point, the second in a plain e followed
             // by a combining accent. Their bytes differ, so a plain string comparison would fail
             // this row.
             r.executablePath = "/opt/caf\u00E9";
             p.executablePath = "/opt/cafe\u0301";
         }, true},
        {"uses 0", [](TrustRule& r, ProcessInfoRecord&) { r.remainingUses = 0; }, false},
        {"uses -1", [](TrustRule& r, ProcessInfoRecord&) { r.remainingUses = -1; }, false},
        {"uses 1", [](TrustRule& r, ProcessInfoRecord&) { r.remainingUses = 1; }, true},
        {"expires now", [](TrustRule& r, ProcessInfoRecord&) { r.expiresAt = kNow; }, false},
        {"expires later", [](TrustRule& r, ProcessInfoRecord&) { r.expiresAt = kNow.adding(0.001); }, true},
        {"other pid", [](TrustRule& r, ProcessInfoRecord&) { r.allowedPID = 501; }, false},
        {"same pid", [](TrustRule& r, ProcessInfoRecord&) { r.allowedPID = 500; }, true},
        {"other vault", [](TrustRule& r, ProcessInfoRecord&) { r.vaultID = "shell.aws"; }, false},
        {"same vault", [](TrustRule& r, ProcessInfoRecord&) { r.vaultID = "shell.ssh"; }, true},
        {"allow with flags not tolerated",
         [](TrustRule&, ProcessInfoRecord& p) { p.suspiciousFlags = {"DYLD_INSERT_LIBRARIES"}; }, false},
        {"deny ignores flags",
         [](TrustRule& r, ProcessInfoRecord& p) {
             // Flags need to be tolerated only for an allow rule. The same flag that stops the
             // match in the row above leaves a deny rule in force.
             r.action = RuleAction::deny;
             p.suspiciousFlags = {"DYLD_INSERT_LIBRARIES"};
         },
         true},
        {"allow with every flag tolerated",
         [](TrustRule& r, ProcessInfoRecord& p) {
             // Tolerance is a subset test, not equality: the process carries one of the two listed
             // flags and still matches.
             r.allowedSuspiciousFlags = {"PYTHONPATH", "NODE_OPTIONS"};
             p.suspiciousFlags = {"NODE_OPTIONS"};
         },
         true},
        {"valid signature required, unsigned",
         [](TrustRule& r, ProcessInfoRecord&) { r.requireValidSignature = true; }, false},
        {"valid signature required, ad hoc",
         [](TrustRule& r, ProcessInfoRecord& p) {
             // The signature is marked valid here and the match still fails, so an ad-hoc
             // signature does not meet the requirement.
             r.requireValidSignature = true;
             p.codeSignature = signedBy({}, "b", true, true);
         },
         false},
        {"valid signature required, valid",
         [](TrustRule& r, ProcessInfoRecord& p) {
             // No team is needed on the signature, because the rule names none; being valid and
             // not ad hoc is enough.
             r.requireValidSignature = true;
             p.codeSignature = signedBy({}, "b");
         },
         true},
        {"empty team and bundle impose nothing",
         [](TrustRule& r, ProcessInfoRecord&) {
             // An empty string counts as no limit, just like an absent value. Otherwise this
             // unsigned process would fail the comparison, as it does in the row where the team is
             // missing.
             r.teamID = "";
             r.bundleID = "";
         },
         true},
        {"team differs", [](TrustRule& r, ProcessInfoRecord& p) {
             // The path is equal here, so the row shows that a matching path does not excuse a
             // different team.
             r.teamID = "T1";
             p.codeSignature = signedBy("T2", {});
         }, false},
        {"team missing on actor", [](TrustRule& r, ProcessInfoRecord&) { r.teamID = "T1"; }, false},
        {"team and bundle cover a signed program elsewhere",
         [](TrustRule& r, ProcessInfoRecord& p) {
             // When team and bundle are both named and both agree, a valid signature takes the
             // place of the path, so a program that has moved still matches.
             r.teamID = "T";
             r.bundleID = "B";
             p.executablePath = "/elsewhere/tool";
             p.codeSignature = signedBy("T", "B");
         },
         true},
        {"team and bundle with an invalid signature elsewhere",
         [](TrustRule& r, ProcessInfoRecord& p) {
             // Differs from the row above only in the validity argument: without a valid signature
             // the identifiers cannot replace the path.
             r.teamID = "T";
             r.bundleID = "B";
             p.executablePath = "/elsewhere/tool";
             p.codeSignature = signedBy("T", "B", false);
         },
         false},
        {"team and bundle with an ad-hoc signature elsewhere",
         [](TrustRule& r, ProcessInfoRecord& p) {
             r.teamID = "T";
             r.bundleID = "B";
             p.executablePath = "/elsewhere/tool";
             p.codeSignature = signedBy("T", "B", true, true);
         },
         false},
        {"team and bundle with an invalid signature at the rule's path",
         [](TrustRule& r, ProcessInfoRecord& p) {
             // At the rule's own path the signature is not needed to stand in for it, and
             // requireValidSignature is not set, so agreeing identifiers are enough even though
             // the signature is invalid.
             r.teamID = "T";
             r.bundleID = "B";
             p.codeSignature = signedBy("T", "B", false);
         },
         true},
        {"team and other bundle", [](TrustRule& r, ProcessInfoRecord& p) {
             r.teamID = "T";
             r.bundleID = "B";
             p.codeSignature = signedBy("T", "C");
         }, false},
        {"bundle without team elsewhere",
         [](TrustRule& r, ProcessInfoRecord& p) {
             // A bundle identifier without a team never replaces the path, even on a valid
             // signature.
             r.bundleID = "B";
             p.executablePath = "/elsewhere/tool";
             p.codeSignature = signedBy({}, "B");
         },
         false},
        {"bundle without team at the path",
         [](TrustRule& r, ProcessInfoRecord& p) {
             r.bundleID = "B";
             p.codeSignature = signedBy({}, "B");
         },
         true},
        {"allow with bundle, unsigned actor at the path", [](TrustRule& r, ProcessInfoRecord&) { r.bundleID = "B"; },
         false},
        {"deny with bundle, unsigned actor at the path",
         [](TrustRule& r, ProcessInfoRecord&) {
             // The allow row above fails because the process has no bundle identifier to compare.
             // A deny rule still matches in that case, so a missing signature does not lift the
             // block.
             r.action = RuleAction::deny;
             r.bundleID = "B";
         },
         true},
        {"deny with bundle, unsigned actor elsewhere",
         [](TrustRule& r, ProcessInfoRecord& p) {
             // The leniency of a deny rule covers the missing identifier only; the path must still
             // agree.
             r.action = RuleAction::deny;
             r.bundleID = "B";
             p.executablePath = "/elsewhere/tool";
         },
         false},
        {"process name never matters", [](TrustRule& r, ProcessInfoRecord& p) {
             r.processName = "other";
             p.processName = "different";
         }, true},
    };
    // Each row gets a fresh rule and process, so no change leaks into the next one. The
    // description is printed on failure to identify the row.
    for (const auto& c : cases) {
        TrustRule rule = baseRule();
        ProcessInfoRecord process = actor();
        c.setup(rule, process);
        EXPECT_EQ(rule.matches(process, "shell.ssh", kNow), c.expected) << c.what;
    }
}

TEST(TrustRuleTest, ExpiryAndFlagTolerance) {
    TrustRule rule = baseRule();
    EXPECT_FALSE(rule.isExpired(kNow));
    rule.remainingUses = 0;
    EXPECT_TRUE(rule.isExpired(kNow));
    // Restores a positive use count so that the date alone decides the next two checks.
    rule.remainingUses = 2;
    rule.expiresAt = kNow;
    // The expiry instant itself already counts as expired; one second earlier does not.
    EXPECT_TRUE(rule.isExpired(kNow));
    EXPECT_FALSE(rule.isExpired(kNow.adding(-1)));

    EXPECT_TRUE(rule.permitsSuspiciousFlags({}));
    EXPECT_FALSE(rule.permitsSuspiciousFlags({"PYTHONPATH"}));
    rule.allowedSuspiciousFlags = {"PYTHONPATH"};
    // Each flag is looked up on its own, so a repeated one does no harm, while a single unlisted
    // flag in the next check spoils the whole list.
    EXPECT_TRUE(rule.permitsSuspiciousFlags({"PYTHONPATH", "PYTHONPATH"}));
    EXPECT_FALSE(rule.permitsSuspiciousFlags({"PYTHONPATH", "RUBYOPT"}));
}

TEST(TrustRuleTest, JsonFormLeavesAbsentOptionalsOutAndDefaultsOnlyTheFlagSet) {
    const TrustRule bare = baseRule();
    const Json bareJson = bare.toJson();
    // Unset optionals are left out rather than written as null, so adding a field that is always
    // written changes this count.
    EXPECT_EQ(bareJson.size(), 7u);
    EXPECT_EQ(bareJson["id"], "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_EQ(bareJson["action"], "Allow");
    // 800000000 minus the 60 seconds taken off in baseRule.
    EXPECT_EQ(bareJson["createdAt"], 799999940.0);
    EXPECT_TRUE(bareJson["allowedSuspiciousFlags"].is_array());

    TrustRule full = baseRule(RuleAction::deny);
    full.bundleID = "B";
    full.teamID = "T";
    full.requireValidSignature = true;
    full.vaultID = "shell.ssh";
    // The quarter second is deliberate input: it is exact in binary, so reference seconds must
    // return it unchanged, while ISO-8601 loses it.
    full.expiresAt = kNow.adding(300.25);
    full.remainingUses = 1;
    full.allowedPID = 77;
    full.allowedSuspiciousFlags = {"NODE_OPTIONS", "PYTHONPATH"};
    full.note = "from an alert";
    for (const auto& rule : {bare, full}) {
        for (auto coding : {DateCoding::referenceSeconds, DateCoding::iso8601}) {
            auto decoded = TrustRule::fromJson(*parseJson(compactJson(rule.toJson(coding))), coding);
            ASSERT_TRUE(decoded);
            if (coding == DateCoding::iso8601) {
                // ISO-8601 keeps whole seconds only.
                EXPECT_EQ(decoded->createdAt, rule.createdAt);
                // The decoded expiry lacks the .25, so it is put back before the whole rules are
                // compared; the other fields are still checked.
                decoded->expiresAt = rule.expiresAt;
            }
            EXPECT_EQ(*decoded, rule);
        }
    }

    Json withoutFlags = bareJson;
    withoutFlags.erase("allowedSuspiciousFlags");
    ASSERT_TRUE(TrustRule::fromJson(withoutFlags));
    EXPECT_TRUE(TrustRule::fromJson(withoutFlags)->allowedSuspiciousFlags.empty());
    Json nullNote = bareJson;
    // An explicit null reads the same as an absent key.
    nullNote["note"] = nullptr;
    EXPECT_EQ(TrustRule::fromJson(nullNote)->note, std::nullopt);

    struct Spoil {
        const char* what;
        std::function<void(Json&)> apply;
    };
    // Each entry spoils a fresh copy of a valid object in one way, so a refusal can have only that
    // cause. Types and letter case are strict: "1" is not a number, and "allow" is not "Allow".
    // The pid 3000000000 exceeds the signed 32-bit maximum of 2147483647 and must be refused
    // rather than wrapped. The text date fails because the default coding expects a number.
    const Spoil spoils[] = {
        {"no processName", [](Json& j) { j.erase("processName"); }},
        {"no id", [](Json& j) { j.erase("id"); }},
        {"no createdAt", [](Json& j) { j.erase("createdAt"); }},
        {"bad uuid", [](Json& j) { j["id"] = "not-a-uuid"; }},
        {"action in lower case", [](Json& j) { j["action"] = "allow"; }},
        {"action as duration", [](Json& j) { j["action"] = "Always"; }},
        {"uses as text", [](Json& j) { j["remainingUses"] = "1"; }},
        {"flags as text", [](Json& j) { j["allowedSuspiciousFlags"] = "PYTHONPATH"; }},
        {"date as text", [](Json& j) { j["createdAt"] = "2026-01-01T00:00:00Z"; }},
        {"pid beyond 32 bits", [](Json& j) { j["allowedPID"] = 3000000000LL; }},
    };
    for (const auto& s : spoils) {
        Json spoiled = bareJson;
        s.apply(spoiled);
        EXPECT_FALSE(TrustRule::fromJson(spoiled)) << s.what;
    }
}

TEST(TrustRuleTest, EnumerationTitles) {
    EXPECT_EQ(localizedTitle(RuleAction::deny, ResolvedLanguage::polish), "Blokuj");
    // Raw values are the stored spellings, not the enumerator names, so "fiveMinutes" finds
    // nothing in the next check.
    EXPECT_EQ(fromRawValue<RuleDuration>("5 Minutes"), RuleDuration::fiveMinutes);
    EXPECT_EQ(fromRawValue<RuleDuration>("fiveMinutes"), std::nullopt);
    EXPECT_EQ(localizedTitle(RuleDuration::oneHour, ResolvedLanguage::polish), "1 godzina");
    EXPECT_EQ(localizedTitle(RuleDuration::forever, ResolvedLanguage::english), "Always");
}

}  // namespace
}  // namespace qb
