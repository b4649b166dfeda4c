#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "models/RawEnum.h"
#include "platform/MainQueue.h"

namespace qb {

// The user's language preference, persisted by raw value.
enum class AppLanguage { system, english, polish };
// The language texts are actually built in.
enum class ResolvedLanguage { english, polish };

template <>
struct EnumCases<AppLanguage> {
    static constexpr std::array values{AppLanguage::system, AppLanguage::english, AppLanguage::polish};
};
template <>
struct EnumCases<ResolvedLanguage> {
    static constexpr std::array values{ResolvedLanguage::english, ResolvedLanguage::polish};
};

std::string_view rawValue(AppLanguage language);
std::string_view rawValue(ResolvedLanguage language);
std::string_view nativeDisplayName(ResolvedLanguage language);

ResolvedLanguage resolved(AppLanguage preference, const std::vector<std::string>& preferredLanguages);
// Entry text of a language menu or picker: "English", "Polski", or "Automatic (Linux — Polski)".
std::string pickerTitle(AppLanguage preference, ResolvedLanguage in, ResolvedLanguage systemDetected);

namespace L10n {

// The Polish text for Polish, otherwise the English one.
std::string tr(std::string_view english, std::string_view polish, ResolvedLanguage language);
// The language in force, readable from any thread.
ResolvedLanguage current();
bool isPolish();
// The Polish plural form for the count: `one` for 1, `few` for 2-4 (not 12-14) in the last digits,
// `many` otherwise; the sign is ignored.
std::string polishPlural(int64_t count, std::string_view one, std::string_view few, std::string_view many);
// A count with its thousands grouped as the language writes them: "12,204" in English; in Polish
// "12 204" with a no-break space, and four digits ungrouped ("1204").
std::string groupedCount(uint64_t count, ResolvedLanguage language);

}  // namespace L10n

// Holds the language preference and its resolution. Any thread reads the stored pair under the
// lock; the two published copies live on the main thread and are announced there.
class LocalizationManager : public std::enable_shared_from_this<LocalizationManager> {
public:
    // The process's manager, created on first use from the system language list.
    static LocalizationManager& shared();
    static std::shared_ptr<LocalizationManager> make(AppLanguage initialPreference,
                                                     const std::vector<std::string>& preferredLanguages,
                                                     std::shared_ptr<MainQueue> mainQueue = nullptr);

    AppLanguage preference() const;
    ResolvedLanguage resolvedLanguage() const;
    void setPreference(AppLanguage preference, const std::vector<std::string>& preferredLanguages);
    // Where announcements go; without one the caller counts as the main thread.
    void setMainQueue(std::shared_ptr<MainQueue> mainQueue);

    static std::vector<std::string> macOSPreferredLanguages();
    static ResolvedLanguage detectSystemLanguage(const std::vector<std::string>& preferredLanguages);

    // Main-thread copies, observed by the user interface.
    Published<AppLanguage> languagePreference;
    Published<ResolvedLanguage> activeLanguage;

    LocalizationManager(AppLanguage initialPreference, ResolvedLanguage initialResolved,
                        std::shared_ptr<MainQueue> mainQueue);

private:
    mutable std::mutex lock_;
    AppLanguage storedPreference_;
    ResolvedLanguage storedResolved_;
    std::shared_ptr<MainQueue> mainQueue_;
};

}  // namespace qb
