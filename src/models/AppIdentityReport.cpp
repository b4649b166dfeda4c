/*
 * Converts identity reports, credential audit items and persistence watch entries to and from JSON
 * objects, and gives IdentityHealth its stored and displayed texts. Each toJson adds its fields
 * through a JsonObjectWriter, so the order of the calls becomes the key order of the compact form.
 * Each fromJson reads its fields as required through one JsonObjectReader and asks ok() only at
 * the end, so a single missing, null or mistyped field rejects the whole record. The key strings
 * of both directions must stay the same.
 */
#include "models/AppIdentityReport.h"

namespace qb {

// These texts are what the "health" field holds in JSON, so rewording one makes reports stored
// with the old text fail to decode.
std::string_view rawValue(IdentityHealth health) {
    switch (health) {
        case IdentityHealth::verified: return "Verified";
        case IdentityHealth::notInstalled: return "Not Installed";
        case IdentityHealth::tamperedOrHijacked: return "Hijacked / Tampered";
    }
    return "Verified";
}

// For display only: the result depends on the language, while the stored form must stay the same
// in both.
std::string localizedTitle(IdentityHealth health, ResolvedLanguage lang) {
    switch (health) {
        case IdentityHealth::verified: return L10n::tr("Verified", "Zweryfikowano", lang);
        case IdentityHealth::notInstalled: return L10n::tr("Not Installed", "Niezainstalowano", lang);
        case IdentityHealth::tamperedOrHijacked:
            return L10n::tr("Hijacked / Tampered", "Podmieniono / Naruszono", lang);
    }
    return {};
}

// Team IDs go out in the set's sorted order, so equal reports give equal JSON.
Json AppIdentityReport::toJson(DateCoding coding) const {
    return JsonObjectWriter(coding)
        .add("id", id)
        .add("vaultName", vaultName)
        .add("vendor", vendor)
        .add("iconSymbol", iconSymbol)
        .add("appPath", appPath)
        .add("health", health)
        .add("signature", signature)
        .add("expectedTeamIDs", expectedTeamIDs)
        .add("issues", issues)
        .add("checkedAt", checkedAt)
        .take();
}

// Needs the coding used for writing: checkedAt must be a number for referenceSeconds and text for
// iso8601, else the report is rejected.
std::optional<AppIdentityReport> AppIdentityReport::fromJson(const Json& json, DateCoding coding) {
    JsonObjectReader r(json, coding);
    AppIdentityReport a;
    a.id = r.required<std::string>("id");
    a.vaultName = r.required<std::string>("vaultName");
    a.vendor = r.required<std::string>("vendor");
    a.iconSymbol = r.required<std::string>("iconSymbol");
    a.appPath = r.required<std::string>("appPath");
    a.health = r.required<IdentityHealth>("health");
    a.signature = r.required<CodeSignatureSummary>("signature");
    a.expectedTeamIDs = r.required<std::set<std::string>>("expectedTeamIDs");
    a.issues = r.required<std::vector<std::string>>("issues");
    a.checkedAt = r.required<Date>("checkedAt");
    // Failed reads leave default values in the record, so it may only be returned after this
    // check.
    if (!r.ok()) return std::nullopt;
    return a;
}

// The permissions stay text, since a JSON number would lose the leading zero of "0600".
Json CredentialAuditItem::toJson(DateCoding coding) const {
    return JsonObjectWriter(coding)
        .add("id", id)
        .add("label", label)
        .add("path", path)
        .add("exists", exists)
        .add("posixPermissionsOctal", posixPermissionsOctal)
        .add("isImmutableLocked", isImmutableLocked)
        .add("isSecure", isSecure)
        .add("recommendation", recommendation)
        .take();
}

std::optional<CredentialAuditItem> CredentialAuditItem::fromJson(const Json& json, DateCoding coding) {
    JsonObjectReader r(json, coding);
    CredentialAuditItem c;
    c.id = r.required<std::string>("id");
    c.label = r.required<std::string>("label");
    c.path = r.required<std::string>("path");
    c.exists = r.required<bool>("exists");
    c.posixPermissionsOctal = r.required<std::string>("posixPermissionsOctal");
    c.isImmutableLocked = r.required<bool>("isImmutableLocked");
    c.isSecure = r.required<bool>("isSecure");
    c.recommendation = r.required<std::string>("recommendation");
    if (!r.ok()) return std::nullopt;
    return c;
}

Json PersistenceWatchEntry::toJson(DateCoding coding) const {
    return JsonObjectWriter(coding)
        .add("id", id)
        .add("locationType", locationType)
        .add("path", path)
        .add("sha256", sha256)
        .add("modifiedAt", modifiedAt)
        .add("isNewlyAddedOrChanged", isNewlyAddedOrChanged)
        .add("isNewlyAdded", isNewlyAdded)
        .take();
}

// Both flags must be present; an entry without isNewlyAdded is refused, not read as false.
std::optional<PersistenceWatchEntry> PersistenceWatchEntry::fromJson(const Json& json, DateCoding coding) {
    JsonObjectReader r(json, coding);
    PersistenceWatchEntry p;
    p.id = r.required<std::string>("id");
    p.locationType = r.required<std::string>("locationType");
    p.path = r.required<std::string>("path");
    p.sha256 = r.required<std::string>("sha256");
    p.modifiedAt = r.required<Date>("modifiedAt");
    p.isNewlyAddedOrChanged = r.required<bool>("isNewlyAddedOrChanged");
    p.isNewlyAdded = r.required<bool>("isNewlyAdded");
    if (!r.ok()) return std::nullopt;
    return p;
}

}  // namespace qb
