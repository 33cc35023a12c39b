/*
 * Checks each of the nine built-in catalog texts against the catalog rules and against an
 * expected-values table written out here, then checks how the lab switches and the profile pick an
 * image. Each test writes argument files into a temporary directory through args and passes their
 * paths as cmdline, so the choice depends only on the flags listed. The table repeats every value
 * instead of reading the production table, so a change on either side shows up as a mismatch. The
 * no-argument variants at the end read the test process's own command line.
 */
#include "core/catalog/builtin_images.hpp"

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "core/catalog.hpp"
#include "kvib/settings.hpp"
#include "tests/support/temp_dir.hpp"

// These tests steer the lab switches through argument files only; they expect no KVIB_* variable
// in the environment (the profile tests own the environment).
namespace kvib::catalog {
namespace {

namespace fs = std::filesystem;

const std::string host(settings::media_host);
// Spelled out again instead of shared with the code under test, so a change to the name shows up
// as a failure.
const std::string prefix = "zelkor-offline-bootstrap-prod-q71mb-p2freeze-offapt-";

class BuiltinImages : public ::testing::Test {
 protected:
  // flags is taken by value so the program path can be put in front, as in a real command line
  // where the first entry is the program.
  fs::path args(std::vector<std::string> flags) {
    flags.insert(flags.begin(), "/usr/bin/kvib");
    return fixture::cmdline_file(dir_, flags);
  }

  // gtest builds a new fixture for each test, so each test gets its own temporary directory.
  fixture::TempDir dir_{"kvib-builtin"};
};

struct Image {
  std::string (*builder)();
  const char* flag;  // the lab switch that picks it; none for 37-E
  const char* version;
  const char* suffix;
  std::uint64_t size;
  const char* channel;
  const char* link_path;
  const char* volid;
  // The build-setting digest the image's catalog must carry unchanged.
  std::string_view sha256;
};

const Image images[] = {
    {kvib01_catalog_json, nullptr, "37-E", "37e.iso", 2926247936, "stable", "/media/zelkor/iso/stable/", "ZELKOR_37E",
     settings::iso_sha256_37e},
    {kvib02_37g_catalog_json, "--lab-37g", "37-G", "37g.iso", 2926247936, "stable", "/media/zelkor/iso/stable/",
     "ZELKOR_37G", settings::iso_sha256_37g},
    {kvib02_37h_catalog_json, "--lab-37h", "37-H", "37h.iso", 2926247936, "stable", "/media/zelkor/iso/stable/",
     "ZELKOR_37H", settings::iso_sha256_37h},
    {kvib02_37i_catalog_json, "--lab-37i", "37-I", "37i.iso", 2926313472, "stable", "/Zelkor/download/iso/",
     "ZELKOR_37I", settings::iso_sha256_37i},
    {kvib02_37j_catalog_json, "--lab-37j", "37-J", "37j-reinstall-guard.iso", 2926313472, "lab",
     "/media/zelkor/iso/lab/", "ZELKOR_37J", settings::iso_sha256_37j},
    {kvib02_37k_catalog_json, "--lab-37k", "37-K", "37k-reinstall-guard.iso", 2926313472, "lab",
     "/media/zelkor/iso/lab/", "ZELKOR_37K", settings::iso_sha256_37k},
    {kvib02_37l_catalog_json, "--lab-37l", "37-L", "37l-storage-select.iso", 2926313472, "lab",
     "/media/zelkor/iso/lab/", "ZELKOR_37L", settings::iso_sha256_37l},
    {kvib02_37m_catalog_json, "--lab-37m", "37-M", "37m-disk-menu.iso", 2926313472, "lab", "/media/zelkor/iso/lab/",
     "ZELKOR_37M", settings::iso_sha256_37m},
    {kvib02_37n_catalog_json, "--lab-37n", "37-N", "37n-grub-disk-menu.iso", 2926379008, "stable",
     "/Zelkor/download/iso/", "ZELKOR_37N", settings::iso_sha256_37n},
};

TEST_F(BuiltinImages, EveryCatalogPassesTheCatalogRulesAndMatchesItsRecord) {
  for (const auto& image : images) {
    const std::string text = image.builder();
    SCOPED_TRACE(image.version);
    auto c = MediaCatalog::parse_json(text);
    ASSERT_TRUE(c) << c.error().display();
    EXPECT_EQ(c->schema, "zelkor-media-catalog/1");
    EXPECT_EQ(c->channel, image.channel);
    EXPECT_EQ(c->iso.filename, prefix + image.suffix);
    EXPECT_EQ(c->iso.url, "https://" + host + image.link_path + prefix + image.suffix);
    EXPECT_EQ(c->iso.version, image.version);
    EXPECT_EQ(c->iso.version_code, 37u);
    EXPECT_EQ(c->iso.volid, image.volid);
    EXPECT_EQ(c->iso.sha256, image.sha256);
    EXPECT_EQ(c->iso.size, image.size);
    EXPECT_EQ(c->min_usb_bytes, image.size);
    EXPECT_EQ(c->recommended_usb_bytes, 8000000000u);
    EXPECT_FALSE(c->signature);
    EXPECT_EQ(text.find("signature"), std::string::npos);
    // With sorted top-level keys, channel comes first and schema last.
    EXPECT_TRUE(text.starts_with(R"({"channel":)")) << text;
    EXPECT_TRUE(text.ends_with(R"("schema":"zelkor-media-catalog/1"})")) << text;

    // The switch that picks the image answers the same record, link and text, whatever the profile.
    const fs::path cmdline = image.flag ? args({image.flag}) : args({});
    // A flagged image is asked for as purchaser, so the switch must beat the profile; 37-E has no
    // flag and is reached only through the lab profile with no switch on.
    const Profile profile = image.flag ? Profile::Purchaser : Profile::Lab;
    EXPECT_EQ(active_iso_for(profile, cmdline),
              (ActiveIso{image.version, prefix + image.suffix, std::string(image.sha256), image.size}));
    EXPECT_EQ(active_catalog_json_for(profile, cmdline), text);
    // active_iso_url takes the profile from the arguments, which is purchaser here, so with no
    // flag it would give 37-N rather than 37-E; that case is skipped.
    if (image.flag) {
      EXPECT_EQ(active_iso_url(cmdline), c->iso.url);
    }
  }
}

TEST_F(BuiltinImages, CatalogTextIsCompactWithSortedKeys) {
  EXPECT_EQ(kvib02_37n_catalog_json(),
            R"({"channel":"stable","iso":{"filename":")" + prefix + R"(37n-grub-disk-menu.iso",)"
            R"("series":"offline-bootstrap-prod","sha256":")" + std::string(settings::iso_sha256_37n) +
            R"(","size":2926379008,"url":"https://)" + host + "/Zelkor/download/iso/" + prefix +
            R"(37n-grub-disk-menu.iso","version":"37-N","versionCode":37,"volid":"ZELKOR_37N",)"
            R"("write_mode":"raw-dd-hybrid"},"min_usb_bytes":2926379008,"product":"ZELKOR",)"
            R"("recommended_usb_bytes":8000000000,"schema":"zelkor-media-catalog/1"})");
}

TEST_F(BuiltinImages, ChoiceBySwitchesThenProfile) {
  struct Case {
    std::vector<std::string> flags;
    Profile profile;
    std::string version;
  } cases[] = {
      {{}, Profile::Purchaser, "37-N"},
      {{}, Profile::Lab, "37-E"},
      {{"--lab-37g", "--lab-37n"}, Profile::Purchaser, "37-N"},
      {{"--lab-37g", "--lab-37n"}, Profile::Lab, "37-N"},
      {{"--lab-37j", "--lab-37m"}, Profile::Lab, "37-M"},
      {{"--lab-37m", "--lab-37j"}, Profile::Purchaser, "37-M"},
      {{"--lab-37g"}, Profile::Purchaser, "37-G"},
      {{"--lab-37h", "--lab-37i", "--lab-37g"}, Profile::Lab, "37-I"},
      {{"--lab-37x", "--LAB-37N"}, Profile::Purchaser, "37-N"},
      {{"--lab-37x", "--LAB-37N"}, Profile::Lab, "37-E"},
  };
  for (const auto& c : cases) {
    const fs::path cmdline = args(c.flags);
    std::string label;
    // A readable label of flags and profile for failure messages.
    for (const auto& f : c.flags) label += f + " ";
    label += profile::text(c.profile);
    EXPECT_EQ(active_iso_for(c.profile, cmdline).version, c.version) << label;
    // The chosen text must also pass the catalog rules and carry the same version.
    auto catalog = MediaCatalog::parse_json(active_catalog_json_for(c.profile, cmdline));
    ASSERT_TRUE(catalog) << label;
    EXPECT_EQ(catalog->iso.version, c.version) << label;
  }
}

TEST_F(BuiltinImages, CurrentProfileVariantsFollowTheArguments) {
  const std::string lab = "https://" + host + "/media/zelkor/iso/lab/" + prefix;
  EXPECT_EQ(active_iso_url(args({"--lab-37k"})), lab + "37k-reinstall-guard.iso");
  EXPECT_EQ(active_iso(args({"--lab-37k"})).version, "37-K");
  EXPECT_EQ(active_catalog_json(args({"--lab-37k"})), kvib02_37k_catalog_json());
  // This test program runs as a purchaser with no lab flag.
  EXPECT_EQ(active_iso_url(), "https://" + host + "/Zelkor/download/iso/" + prefix + "37n-grub-disk-menu.iso");
  EXPECT_EQ(active_iso().size, 2926379008u);
  EXPECT_EQ(active_catalog_json(), kvib02_37n_catalog_json());
}

}  // namespace
}  // namespace kvib::catalog
