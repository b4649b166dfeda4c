/*
 * Checks how counts, plural forms, language detection and titles come out in English and Polish,
 * and how LocalizationManager publishes a change of language. The first tests feed tables to plain
 * functions. The last two build a manager on a ManualMainQueue, so an announcement made from
 * another thread waits until the test drains the queue. Announcements writes both observable
 * values into one log, which lets a test compare their order as well as their content.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <thread>

#include "models/Localization.h"

namespace qb {
namespace {

TEST(LocalizationTest, PolishPluralTakesTheMagnitude) {
    struct Case {
        int64_t count;
        const char* form;
    };
    // Last digits 2 to 4 give "few" unless the number ends in 12 to 14, and "one" belongs to
    // magnitude 1 alone, so 21 and 101 are "many". INT64_MIN has the magnitude
    // 9223372036854775808, one more than int64_t can hold, so negating it as a signed value would
    // overflow.
    const Case cases[] = {{1, "one"},    {-1, "one"},   {2, "few"},    {3, "few"},    {4, "few"},    {22, "few"},
                          {23, "few"},   {24, "few"},   {102, "few"},  {-2, "few"},   {-24, "few"},  {0, "many"},
                          {5, "many"},   {11, "many"},  {12, "many"},  {13, "many"},  {14, "many"},  {21, "many"},
                          {25, "many"},  {101, "many"}, {111, "many"}, {112, "many"}, {1000, "many"},
                          {INT64_MIN, "many"}, {INT64_MAX, "many"}, {INT64_MIN + 2, "many"}, {-1002, "few"}};
    for (const auto& c : cases) EXPECT_EQ(L10n::polishPlural(c.count, "one", "few", "many"), c.form) << c.count;
}

TEST(LocalizationTest, CountsAreGroupedByThousandsAsEachLanguageWritesThem) {
    struct Case {
        uint64_t count;
        const char* english;
        const char* polish;
    };
    // Polish leaves four digits together and starts grouping at five, so 1204 stays whole while
    // 12204 is split. Its separator is the no-break space U+00A0, which an ordinary space would
    // not equal.
    const Case cases[] = {
        {0, "0", "0"},
        {999, "999", "999"},
        {1204, "1,204", "1204"},
        {12204, "12,204", "12\u00A0204"},
        {1234567, "1,234,567", "1\u00A0234\u00A0567"},
        {UINT64_MAX, "18,446,744,073,709,551,615",
         "18\u00A0446\u00A0744\u00A0073\u00A0709\u00A0551\u00A0615"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(L10n::groupedCount(c.count, ResolvedLanguage::english), c.english);
        EXPECT_EQ(L10n::groupedCount(c.count, ResolvedLanguage::polish), c.polish);
    }
}

TEST(LocalizationTest, DetectsTheFirstEnglishOrPolishEntry) {
    using V = std::vector<std::string>;
    const auto pl = ResolvedLanguage::polish;
    const auto en = ResolvedLanguage::english;
    // Case and surrounding white space do not matter, and a region may follow "-" or "_". The code
    // must be exactly two letters: "plk" and "english" match nothing. Entries in other languages
    // are passed over, so {"de-DE", "pl-PL"} gives Polish, and a list without a match gives
    // English.
    const std::pair<V, ResolvedLanguage> cases[] = {
        {{" PL-pl\n"}, pl}, {{"pl"}, pl},          {{"pl_PL"}, pl},          {{"de-DE", "pl-PL"}, pl},
        {{"pl_PL.UTF-8"}, pl}, {{}, en},           {{"fr-FR"}, en},          {{"en-GB", "pl"}, en},
        {{"plk"}, en},      {{"english"}, en},     {{"plk", "pl"}, pl},      {{"C", "POSIX", "pl"}, pl},
    };
    for (const auto& [list, expected] : cases)
        EXPECT_EQ(LocalizationManager::detectSystemLanguage(list), expected) << ::testing::PrintToString(list);
    // An explicit choice wins over the system list; the list decides when the preference is
    // system.
    EXPECT_EQ(resolved(AppLanguage::english, {"pl"}), en);
    EXPECT_EQ(resolved(AppLanguage::polish, {}), pl);
    EXPECT_EQ(resolved(AppLanguage::system, {"pl"}), pl);
}

TEST(LocalizationTest, PickerTitlesAndRawValues) {
    const auto pl = ResolvedLanguage::polish;
    const auto en = ResolvedLanguage::english;
    EXPECT_EQ(pickerTitle(AppLanguage::polish, en, en), "Polski");
    EXPECT_EQ(pickerTitle(AppLanguage::english, pl, pl), "English");
    // The second argument sets the language of the words, the third is the language named in the
    // brackets.
    EXPECT_EQ(pickerTitle(AppLanguage::system, en, pl), "Automatic (Linux \u2014 Polski)");
    EXPECT_EQ(pickerTitle(AppLanguage::system, pl, en), "Automatyczny (Linux \u2014 English)");
    EXPECT_EQ(fromRawValue<AppLanguage>("pl"), AppLanguage::polish);
    EXPECT_EQ(fromRawValue<AppLanguage>("polish"), std::nullopt);
    EXPECT_EQ(fromRawValue<AppLanguage>("System"), std::nullopt);
    EXPECT_EQ(L10n::tr("Yes", "Tak", pl), "Tak");
    EXPECT_EQ(L10n::tr("Yes", "Tak", en), "Yes");
}

struct Announcements {
    std::vector<std::string> log;
    void watch(LocalizationManager& manager) {
        // Both callbacks capture this, so the object must stay alive and in place for as long as
        // the manager can announce.
        manager.languagePreference.subscribe([this](const AppLanguage& v) { log.push_back("pref " + std::string(rawValue(v))); });
        manager.activeLanguage.subscribe([this](const ResolvedLanguage& v) { log.push_back("lang " + std::string(rawValue(v))); });
        // Drops whatever subscribing itself may have logged, so that the log holds later
        // announcements alone.
        log.clear();
    }
};

TEST(LocalizationTest, SetPreferenceAnnouncesOnlyWhatChangedTheStoredPair) {
    auto queue = std::make_shared<ManualMainQueue>();
    auto manager = LocalizationManager::make(AppLanguage::system, {"en-US"}, queue);
    Announcements seen;
    seen.watch(*manager);

    // en-US and en-GB both resolve to English and the preference is still system, so the stored
    // pair is unchanged.
    manager->setPreference(AppLanguage::system, {"en-GB"});
    EXPECT_TRUE(seen.log.empty());

    // The pair counts as one value: the preference is still system, but the new resolved language
    // makes both halves be announced, preference first.
    manager->setPreference(AppLanguage::system, {"pl-PL"});
    EXPECT_EQ(manager->resolvedLanguage(), ResolvedLanguage::polish);
    EXPECT_EQ(seen.log, (std::vector<std::string>{"pref system", "lang pl"}));

    seen.log.clear();
    // The reverse case: the language stays Polish, yet "lang pl" is announced again because the
    // preference changed.
    manager->setPreference(AppLanguage::polish, {"pl-PL"});
    EXPECT_EQ(manager->preference(), AppLanguage::polish);
    EXPECT_EQ(seen.log, (std::vector<std::string>{"pref pl", "lang pl"}));
}

TEST(LocalizationTest, BackgroundChangeStoresAtOnceAndAnnouncesOnTheMainQueue) {
    auto queue = std::make_shared<ManualMainQueue>();
    auto manager = LocalizationManager::make(AppLanguage::system, {"en"}, queue);
    Announcements seen;
    seen.watch(*manager);

    // Joining before the checks means the store has finished, so what is still old afterwards is
    // waiting in the queue and not in the thread.
    std::thread([&] { manager->setPreference(AppLanguage::polish, {"en"}); }).join();
    EXPECT_EQ(manager->resolvedLanguage(), ResolvedLanguage::polish);
    // resolvedLanguage already gives the new value, while the observable keeps the old one until
    // the queue is drained.
    EXPECT_EQ(manager->activeLanguage.get(), ResolvedLanguage::english);
    EXPECT_TRUE(seen.log.empty());
    queue->drain();
    EXPECT_EQ(manager->activeLanguage.get(), ResolvedLanguage::polish);
    EXPECT_EQ(seen.log, (std::vector<std::string>{"pref pl", "lang pl"}));

    // A queued announcement does not keep the manager alive.
    std::thread([&] { manager->setPreference(AppLanguage::english, {"en"}); }).join();
    std::weak_ptr<LocalizationManager> weak = manager;
    manager.reset();
    EXPECT_TRUE(weak.expired());
    // The queued announcement now runs with its manager gone and has to cope with that.
    queue->drain();
}

}  // namespace
}  // namespace qb
