/*
 * Pins down the text rules by which the policy engine compares paths. One function brings a path
 * to a common form, one decides whether a path belongs to a vault's prefix, and one recognises
 * browser cache folders that hold no secrets. All are static and are given plain strings, so none
 * of the paths has to exist.
 */
#include <gtest/gtest.h>

#include "engine/PolicyEngine.h"

namespace qb {
namespace {

// Surrounding white space goes, including Unicode spaces, and "~" is expanded only alone or before
// a slash. /private is dropped for /private/tmp, for paths below it and for paths below
// /private/var, but not for /private/var itself. Inner dots, doubled slashes and letter case stay
// as they are.
TEST(PathNormalizationTest, CanonicalForm) {
    struct Case {
        const char* path;
        const char* home;
        const char* expected;
    };
    const Case cases[] = {
        {" ~ ", "/Users/a", "/Users/a"},
        {"~/", "/Users/a", "/Users/a"},
        {"~/.ssh/id_rsa\n", "/Users/a", "/Users/a/.ssh/id_rsa"},
        {"~bob/x", "/Users/a", "~bob/x"},
        {"/private/var/folders/x/", "", "/var/folders/x"},
        {"/private/tmp", "", "/tmp"},
        {"/private/tmp/a", "", "/tmp/a"},
        {"/private/var", "", "/private/var"},
        {"/private/tmpx", "", "/private/tmpx"},
        {"///", "", "/"},
        {"", "", ""},
        {"/a//b/./../c//", "", "/a//b/./../c"},
        {"/Users/A/.SSH", "", "/Users/A/.SSH"},
        {"~", "/", "/"},
        {"~/x", "", "/x"},
        {"\u00A0/home/a/.aws\u2028", "", "/home/a/.aws"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PolicyEngine::normalizePath(c.path, c.home), c.expected) << '"' << c.path << '"';
}

// The .s3cfg prefix also covers sibling files whose names go on with "-", "." or "_", so backups
// of that file stay protected. The folders .ssh and .aws cover only themselves and what lies below
// them, so .ssh-backup does not match.
TEST(PathNormalizationTest, VaultPrefixRule) {
    struct Case {
        const char* path;
        const char* prefix;
        bool expected;
    };
    const Case cases[] = {
        {"/Users/a/.s3cfg", "/Users/a/.s3cfg", true},
        {"/Users/a/.s3cfg-prod", "/Users/a/.s3cfg", true},
        {"/Users/a/.s3cfg.bak", "/Users/a/.s3cfg", true},
        {"/Users/a/.s3cfg_x", "/Users/a/.s3cfg", true},
        {"/Users/a/.s3cfgx", "/Users/a/.s3cfg", false},
        {"/Users/a/.ssh", "/Users/a/.ssh", true},
        {"/Users/a/.ssh/id_rsa", "/Users/a/.ssh", true},
        {"/Users/a/.ssh2/key", "/Users/a/.ssh", false},
        {"/Users/a/.ssh-backup", "/Users/a/.ssh", false},
        {"/Users/a/.ss", "/Users/a/.ssh", false},
        {"/Users/a/.aws.bak", "/Users/a/.aws", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PolicyEngine::pathMatchesVaultPrefix(c.path, c.prefix), c.expected) << c.path << " under " << c.prefix;
}

// A cache folder counts by its whole name, whether the path ends there or goes deeper. GPUCacheX
// and Crash Reportsx therefore do not count, and neither do real stores such as Login Data and
// Local Storage.
TEST(PathNormalizationTest, RuntimeCachePaths) {
    const std::string profile = "/home/a/.config/google-chrome/Default";
    EXPECT_TRUE(PolicyEngine::isNonSecretRuntimeCachePath(profile + "/Code Cache/js/index"));
    EXPECT_TRUE(PolicyEngine::isNonSecretRuntimeCachePath(profile + "/GPUCache"));
    EXPECT_TRUE(PolicyEngine::isNonSecretRuntimeCachePath(profile + "/Service Worker/CacheStorage/abc"));
    EXPECT_TRUE(PolicyEngine::isNonSecretRuntimeCachePath("/x/Crashpad"));
    // Chromium's crash folder on Linux, which Debian's launcher sweeps on every start.
    EXPECT_TRUE(PolicyEngine::isNonSecretRuntimeCachePath("/home/a/.config/chromium/Crash Reports/pending/x.dmp"));
    EXPECT_TRUE(PolicyEngine::isNonSecretRuntimeCachePath("/home/a/.config/chromium/Crash Reports"));
    EXPECT_FALSE(PolicyEngine::isNonSecretRuntimeCachePath("/home/a/.config/chromium/Crash Reportsx"));
    EXPECT_FALSE(PolicyEngine::isNonSecretRuntimeCachePath(profile + "/Local Storage/leveldb/000003.log"));
    EXPECT_FALSE(PolicyEngine::isNonSecretRuntimeCachePath(profile + "/Login Data"));
    EXPECT_FALSE(PolicyEngine::isNonSecretRuntimeCachePath(profile + "/GPUCacheX/data"));
}

}  // namespace
}  // namespace qb
