/*
 * Chooses between English and Polish and tells the rest of the program about changes. A preference
 * and the system's language list are resolved to one language, which the manager stores under its
 * lock for readers on any thread. It then sets the two observable values, on the main queue if one
 * is known. L10n reads the shared manager's stored language, while tr, the plural and the number
 * helpers work only from their arguments.
 */
#include "models/Localization.h"

#include "models/Unicode.h"
#include "platform/SystemLanguages.h"

namespace qb {

std::string_view rawValue(AppLanguage language) {
    switch (language) {
        case AppLanguage::system: return "system";
        case AppLanguage::english: return "en";
        case AppLanguage::polish: return "pl";
    }
    return "system";
}

std::string_view rawValue(ResolvedLanguage language) {
    return language == ResolvedLanguage::polish ? "pl" : "en";
}

std::string_view nativeDisplayName(ResolvedLanguage language) {
    return language == ResolvedLanguage::polish ? "Polski" : "English";
}

// The list matters only for the system setting; an explicit choice wins whatever it holds.
ResolvedLanguage resolved(AppLanguage preference, const std::vector<std::string>& preferredLanguages) {
    switch (preference) {
        case AppLanguage::english: return ResolvedLanguage::english;
        case AppLanguage::polish: return ResolvedLanguage::polish;
        case AppLanguage::system: break;
    }
    return LocalizationManager::detectSystemLanguage(preferredLanguages);
}

// The two explicit choices keep their own language's name whatever the label language is. Only the
// automatic entry is translated: in Polish on a system detected as English it reads "Automatyczny
// (Linux — English)".
std::string pickerTitle(AppLanguage preference, ResolvedLanguage in, ResolvedLanguage systemDetected) {
    switch (preference) {
        case AppLanguage::english: return "English";
        case AppLanguage::polish: return "Polski";
        case AppLanguage::system: break;
    }
    return L10n::tr("Automatic (Linux — ", "Automatyczny (Linux — ", in) +
           std::string(nativeDisplayName(systemDetected)) + ")";
}

namespace L10n {

std::string tr(std::string_view english, std::string_view polish, ResolvedLanguage language) {
    return std::string(language == ResolvedLanguage::polish ? polish : english);
}

ResolvedLanguage current() { return LocalizationManager::shared().resolvedLanguage(); }

bool isPolish() { return current() == ResolvedLanguage::polish; }

// Only 1 takes the first form, so 21 takes "many". 2, 3, 4 and 22 take "few"; 0, 5, 12 and 112
// take "many".
std::string polishPlural(int64_t count, std::string_view one, std::string_view few, std::string_view many) {
    // Unsigned negation keeps the magnitude of the most negative count.
    const uint64_t n = count < 0 ? 0 - static_cast<uint64_t>(count) : static_cast<uint64_t>(count);
    if (n == 1) return std::string(one);
    const uint64_t lastDigit = n % 10;
    const uint64_t lastTwo = n % 100;
    // The last two digits are checked as well, because 12 to 14 end in 2 to 4 but do not take
    // "few".
    if (lastDigit >= 2 && lastDigit <= 4 && !(lastTwo >= 12 && lastTwo <= 14)) return std::string(few);
    return std::string(many);
}

std::string groupedCount(uint64_t count, ResolvedLanguage language) {
    const std::string digits = std::to_string(count);
    const bool polish = language == ResolvedLanguage::polish;
    // Polish leaves four-digit numbers ungrouped: 1234 stays "1234" but is "1,234" in English.
    if (polish && digits.size() <= 4) return digits;
    // The no-break space keeps a number on one line. It takes two bytes in UTF-8, so the separator
    // is a string and not a char.
    const std::string_view separator = polish ? "\u00A0" : ",";
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        // A separator goes in where the digits left are a multiple of three: in 12345 before the
        // 3, with three left. The test on i prevents a leading one in 123456.
        if (i > 0 && (digits.size() - i) % 3 == 0) out += separator;
        out += digits[i];
    }
    return out;
}

}  // namespace L10n

LocalizationManager::LocalizationManager(AppLanguage initialPreference, ResolvedLanguage initialResolved,
                                         std::shared_ptr<MainQueue> mainQueue)
    : languagePreference(initialPreference),
      activeLanguage(initialResolved),
      storedPreference_(initialPreference),
      storedResolved_(initialResolved),
      mainQueue_(std::move(mainQueue)) {}

LocalizationManager& LocalizationManager::shared() {
    // Never destroyed: threads may read the language while the process exits.
    static LocalizationManager* const instance = [] {
        const auto list = macOSPreferredLanguages();
        // Owned by a shared_ptr that is itself never freed, so weak_from_this works in
        // setPreference and the count cannot reach zero. It starts without a queue until
        // setMainQueue provides one.
        auto* manager = new std::shared_ptr<LocalizationManager>(std::make_shared<LocalizationManager>(
            AppLanguage::system, detectSystemLanguage(list), nullptr));
        return manager->get();
    }();
    return *instance;
}

std::shared_ptr<LocalizationManager> LocalizationManager::make(AppLanguage initialPreference,
                                                               const std::vector<std::string>& preferredLanguages,
                                                               std::shared_ptr<MainQueue> mainQueue) {
    return std::make_shared<LocalizationManager>(initialPreference, resolved(initialPreference, preferredLanguages),
                                                 std::move(mainQueue));
}

AppLanguage LocalizationManager::preference() const {
    std::lock_guard guard(lock_);
    return storedPreference_;
}

ResolvedLanguage LocalizationManager::resolvedLanguage() const {
    std::lock_guard guard(lock_);
    return storedResolved_;
}

void LocalizationManager::setMainQueue(std::shared_ptr<MainQueue> mainQueue) {
    std::lock_guard guard(lock_);
    mainQueue_ = std::move(mainQueue);
}

// Stores the new state first and publishes it afterwards, so resolvedLanguage() may already give
// the new language while the observable values still hold the old one.
void LocalizationManager::setPreference(AppLanguage preference, const std::vector<std::string>& preferredLanguages) {
    const ResolvedLanguage language = resolved(preference, preferredLanguages);
    std::shared_ptr<MainQueue> queue;
    {
        std::lock_guard guard(lock_);
        if (preference == storedPreference_) {
            // With the same preference the language can still differ, as when the system list has
            // changed under the automatic setting. If it does not, nothing is published.
            const ResolvedLanguage old = storedResolved_;
            storedResolved_ = language;
            if (old == language) return;
        } else {
            storedPreference_ = preference;
            storedResolved_ = language;
        }
        // Copied under the lock and used after its release, so observers that read the language
        // back do not run with the lock held.
        queue = mainQueue_;
    }
    // Without a queue, or when already on it, the values are set before this call returns.
    if (!queue || queue->isCurrent()) {
        languagePreference.set(preference);
        activeLanguage.set(language);
        return;
    }
    // The queued task must not keep the manager alive. It locks anew for each value, so the second
    // set is skipped if the manager goes away in between.
    std::weak_ptr<LocalizationManager> weak = weak_from_this();
    queue->async([weak, preference, language] {
        if (auto manager = weak.lock()) manager->languagePreference.set(preference);
        if (auto manager = weak.lock()) manager->activeLanguage.set(language);
    });
}

std::vector<std::string> LocalizationManager::macOSPreferredLanguages() { return systemPreferredLanguages(); }

// The first entry that is Polish or English decides and others are passed over: "de-DE", "pl_PL",
// "en-US" gives Polish.
ResolvedLanguage LocalizationManager::detectSystemLanguage(const std::vector<std::string>& preferredLanguages) {
    auto matches = [](const std::string& code, std::string_view lang) {
        if (code == lang) return true;
        // Makes sure a character follows the prefix before it is read below. That character must
        // be a separator, so a longer code that merely starts with "pl" does not match.
        if (code.size() <= lang.size() || code.compare(0, lang.size(), lang) != 0) return false;
        const char separator = code[lang.size()];
        return separator == '-' || separator == '_';
    };
    for (const auto& entry : preferredLanguages) {
        const std::string code = unicode::lowercased(unicode::trimmed(entry));
        if (matches(code, "pl")) return ResolvedLanguage::polish;
        if (matches(code, "en")) return ResolvedLanguage::english;
    }
    // An empty list, or one with neither language, falls back to English.
    return ResolvedLanguage::english;
}

}  // namespace qb
