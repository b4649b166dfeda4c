#pragma once

#include <string>
#include <string_view>

#include "models/Localization.h"

// Stored texts (vault names and vendors, resolution notes, operation words, audit and identity
// texts) stay English in the configuration and in exports; these give their Polish form when shown.
// In English each returns its text argument (for the id-keyed ones: the fallback) unchanged, save
// that a text an earlier version stored in macOS words is shown in today's words; an unknown text
// comes back as given.
namespace qb::L10n {

std::string localizedVaultName(std::string_view id, std::string_view fallbackName, ResolvedLanguage lang);
std::string localizedResolutionNote(std::string_view note, ResolvedLanguage lang);
// Compared lower-cased; a word not known is returned with its case untouched.
std::string localizedOperationVerb(std::string_view operation, ResolvedLanguage lang);
std::string localizedVaultVendor(std::string_view vendor, ResolvedLanguage lang);
std::string localizedPersistenceLocationType(std::string_view locationType, ResolvedLanguage lang);
std::string localizedCredentialAuditLabel(std::string_view id, std::string_view fallback, ResolvedLanguage lang);
std::string localizedCredentialRecommendation(std::string_view recommendation, ResolvedLanguage lang);
std::string localizedIdentityIssue(std::string_view issue, ResolvedLanguage lang);
// The words shown for a stored detection layer's raw value; an unknown layer is shown as stored.
std::string localizedDetectionLayer(std::string_view layer, ResolvedLanguage lang);

}  // namespace qb::L10n
