#include "core/device/linux.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include "core/confirm_gate.hpp"
#include "core/device/platform_enumerator.hpp"
#include "core/text.hpp"
#include "tests/support/loop_device.hpp"
#include "tests/support/mount_namespace.hpp"
#include "tests/support/process.hpp"
#include "tests/support/requirements.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/usb_sticks.hpp"

namespace kvib::device::linux {

// Readable failures: "8:17", and a mount as its three fields.
void PrintTo(const DevNumber& d, std::ostream* os) { *os << d.major << ':' << d.minor; }
void PrintTo(const Mount& m, std::ostream* os) {
  PrintTo(m.dev, os);
  *os << ' ' << m.mount_point << ' ' << m.fstype << ' ' << m.source;
}

namespace {

namespace fs = std::filesystem;

// A small sysfs as the kernel lays it out: real folders under devices/, /sys/block entries and
// `device` as relative symlinks into them, attribute files ending in a newline.
class SysfsTree {
 public:
  SysfsTree() {
    fs::create_directories(sysfs() / "block");
    fs::create_directories(sysfs() / "bus/scsi");
    fs::create_directories(sysfs() / "class/nvme");
  }

  fs::path sysfs() const { return root_.path() / "sys"; }
  fs::path mountinfo() const { return root_.path() / "mountinfo"; }
  Roots roots() const { return {sysfs(), mountinfo()}; }

  // An attribute file under the sysfs root, written as the kernel shows it.
  void attr(const fs::path& rel, std::string_view value) const { write(sysfs() / rel, std::string(value) + "\n"); }

  // A relative symlink at `rel` pointing to `target_rel`, both under the sysfs root.
  void link(const fs::path& rel, const fs::path& target_rel) const {
    fs::path at = sysfs() / rel;
    fs::create_directories(at.parent_path());
    fs::create_symlink((sysfs() / target_rel).lexically_relative(at.parent_path()), at);
  }

  // A whole disk whose kernel device sits at devices/<devpath>: its folder
  // devices/<devpath>/block/<name>, `device` pointing back up, and the /sys/block entry. An
  // empty `devpath` makes a virtual disk (loop, zram) without a device.
  fs::path disk(std::string_view name, std::string_view devpath, std::uint64_t sectors, int removable,
                std::string_view dev, std::optional<std::uint64_t> diskseq = std::nullopt) const {
    fs::path device = fs::path("devices") / (devpath.empty() ? "virtual" : devpath);
    fs::path folder = device / "block" / name;
    attr(folder / "size", std::to_string(sectors));
    attr(folder / "removable", std::to_string(removable));
    attr(folder / "dev", dev);
    if (diskseq) attr(folder / "diskseq", std::to_string(*diskseq));
    if (!devpath.empty()) link(folder / "device", device);
    link(fs::path("block") / name, folder);
    return folder;
  }

  void partition(const fs::path& disk_folder, std::string_view name, int number, std::string_view dev) const {
    attr(disk_folder / name / "partition", std::to_string(number));
    attr(disk_folder / name / "dev", dev);
  }

  // A USB device folder devices/<devpath> with the USB core's attributes; an empty serial writes
  // no `serial`.
  void usb_device(std::string_view devpath, std::string_view vid, std::string_view pid,
                  std::string_view serial) const {
    fs::path dir = fs::path("devices") / devpath;
    attr(dir / "idVendor", vid);
    attr(dir / "idProduct", pid);
    if (!serial.empty()) attr(dir / "serial", serial);
  }

  // A SCSI device (a USB stick's or a SATA disk's) with INQUIRY texts padded as the kernel keeps them.
  void scsi_device(std::string_view devpath, std::string_view vendor8, std::string_view model16) const {
    fs::path dir = fs::path("devices") / devpath;
    attr(dir / "vendor", vendor8);
    attr(dir / "model", model16);
    link(dir / "subsystem", "bus/scsi");
  }

  void write_mountinfo(std::string_view text) const { write(mountinfo(), std::string(text)); }

 private:
  static void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
  }
  fixture::TempDir root_{"kvib-sysfs"};
};

constexpr std::string_view usb_bus = "pci0000:00/0000:00:14.0/usb2";
constexpr std::string_view mountinfo_text =
    "21 27 0:20 / /proc rw,relatime - proc proc rw\n"
    "27 1 8:34 / / rw,relatime shared:1 - ext4 /dev/sdc2 rw,errors=remount-ro\n"
    "30 27 8:33 / /boot/efi rw,relatime shared:5 - vfat /dev/sdc1 rw\n"
    "40 27 8:17 / /media/usb\\040stick rw,nosuid,nodev shared:9 master:2 - vfat /dev/sdb1 rw\n"
    "41 27 0:45 / /tmp rw - tmpfs tmpfs rw\n";

// The machine every fixture test starts from: one disk of each kind the list has to tell apart.
void build_machine(const SysfsTree& t) {
  std::string usb(usb_bus);
  // The root hub has ids too; the stick's own device, nearer the disk, must win.
  t.usb_device(usb, "1d6b", "0002", "0000:00:14.0");

  // sdb: a stick with serial and ids; its partition is mounted away from "/".
  t.usb_device(usb + "/2-1", "0781", "5581", "4C530001230914116045");
  std::string sdb = usb + "/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0";
  t.scsi_device(sdb, "SanDisk ", "Ultra           ");
  t.partition(t.disk("sdb", sdb, 30031872, 1, "8:16", 9), "sdb1", 1, "8:17");

  // sdc: a USB disk that holds "/" (and /boot/efi) through its partitions.
  t.usb_device(usb + "/2-3", "04e8", "4001", "S5SCNS0R700123");
  std::string sdc = usb + "/2-3/2-3:1.0/host7/target7:0:0/7:0:0:0";
  t.scsi_device(sdc, "Samsung ", "PSSD T7         ");
  fs::path sdc_folder = t.disk("sdc", sdc, 1953525168, 0, "8:32");
  t.partition(sdc_folder, "sdc1", 1, "8:33");
  t.partition(sdc_folder, "sdc2", 2, "8:34");

  // sdd: a stick without serial.
  t.usb_device(usb + "/2-4", "058f", "6387", "");
  std::string sdd = usb + "/2-4/2-4:1.0/host8/target8:0:0/8:0:0:0";
  t.scsi_device(sdd, "Generic ", "Flash Disk      ");
  t.partition(t.disk("sdd", sdd, 15728640, 1, "8:48"), "sdd1", 1, "8:49");

  // sde: ids the USB core would never write: 0x10781 keeps its low 16 bits, "zz12" is no id.
  t.usb_device(usb + "/2-5", "10781", "zz12", "");
  std::string sde = usb + "/2-5/2-5:1.0/host9/target9:0:0/9:0:0:0";
  t.scsi_device(sde, "SanDisk ", "Cruzer Blade    ");
  t.disk("sde", sde, 7821312, 1, "8:64");
  t.attr("block/sde/diskseq", "not a number");

  // sda: an internal SATA disk behind libata's port folder.
  t.attr("devices/pci0000:00/0000:00:17.0/ata1/ata_port/ata1/nr_pmp_links", "0");
  std::string sda = "pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0";
  t.scsi_device(sda, "ATA     ", "Samsung SSD 870 ");
  fs::path sda_folder = t.disk("sda", sda, 976773168, 0, "8:0");
  t.partition(sda_folder, "sda1", 1, "8:1");

  // sdf: a SATA disk in a hot-swap bay that reports removable media: not internal.
  t.attr("devices/pci0000:00/0000:00:17.0/ata2/ata_port/ata2/nr_pmp_links", "0");
  std::string sdf = "pci0000:00/0000:00:17.0/ata2/host1/target1:0:0/1:0:0:0";
  t.scsi_device(sdf, "ATA     ", "WDC WD40EFRX-68N");
  t.disk("sdf", sdf, 7814037168, 1, "8:80");

  // nvme0n1: the controller has `model` (40 bytes, blank-padded) and no `vendor`.
  std::string nvme = "pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0";
  t.attr(fs::path("devices") / nvme / "model", "WDC PC SN730 SDBQNTY-512G-1001          ");
  t.link(fs::path("devices") / nvme / "subsystem", "class/nvme");
  t.disk("nvme0n1", nvme, 1000215216, 0, "259:0");

  // Virtual disks: an unused loop device (size 0, left out) and an attached one.
  t.disk("loop0", "", 0, 0, "7:0");
  t.disk("loop1", "", 2048, 0, "7:1", 18446744073709551615u);

  // A /sys/block entry whose disk went away while we read.
  t.link("block/sdz", "devices/gone/block/sdz");

  t.write_mountinfo(mountinfo_text);
}

struct Expected {
  std::string_view name;
  std::string_view id;
  std::string_view vendor;
  std::string_view product;
  std::string_view serial;
  std::uint64_t size;
  Bus bus;
  bool is_system;
  std::optional<std::uint16_t> vendor_id;
  std::optional<std::uint16_t> product_id;
  std::optional<std::uint64_t> diskseq = std::nullopt;
};

DeviceCandidate candidate(const Expected& e) {
  DeviceCandidate c;
  c.identity = DeviceIdentity::make(std::string(e.serial), std::string(e.vendor), std::string(e.product), e.size, e.bus,
                                    e.is_system);
  c.identity.vendor_id = e.vendor_id;
  c.identity.product_id = e.product_id;
  c.identity.mac_bsd_name = std::string(e.name);
  c.identity.diskseq = e.diskseq;
  c.id = e.id;
  c.vendor = e.vendor;
  c.product = e.product;
  c.serial = e.serial;
  c.size = e.size;
  c.bus = e.bus;
  c.is_system = e.is_system;
  c.is_usb = e.bus == Bus::Usb;
  return c;
}

std::string names(const std::vector<DeviceCandidate>& list) {
  std::string out;
  for (const auto& c : list) out += c.identity.mac_bsd_name.value_or("?") + " ";
  return out;
}

const DeviceCandidate* find(const std::vector<DeviceCandidate>& list, std::string_view name) {
  for (const auto& c : list)
    if (c.identity.mac_bsd_name == name) return &c;
  return nullptr;
}

// Both system flags of the listed disk `name`, or nothing when it is not listed.
std::optional<std::pair<bool, bool>> system_flags(const std::vector<DeviceCandidate>& list, std::string_view name) {
  const DeviceCandidate* c = find(list, name);
  if (!c) return std::nullopt;
  return std::pair{c->is_system, c->identity.is_system};
}

TEST(LinuxDiskList, EveryFieldOfEachDisk) {
  SysfsTree t;
  build_machine(t);
  auto list = list_read_only(t.roots());
  ASSERT_TRUE(list) << list.error().display();

  const Expected expected[] = {
      // name, id, vendor, product, serial, size, bus, is_system, vendor_id, product_id, diskseq
      {"loop1", "usb:anon:::1048576", "", "", "", 1048576, Bus::Other, true, {}, {}, 18446744073709551615u},
      {"nvme0n1", "usb:anon::WDC_PC_SN730_SDBQNTY_512G_1001:512110190592", "", "WDC PC SN730 SDBQNTY-512G-1001", "",
       512110190592, Bus::Nvme, true, {}, {}},
      {"sda", "usb:anon:ATA:Samsung_SSD_870:500107862016", "ATA", "Samsung SSD 870", "", 500107862016, Bus::Sata,
       true, {}, {}},
      {"sdb", "usb:serial:4C530001230914116045", "SanDisk", "Ultra", "4C530001230914116045", 15376318464, Bus::Usb,
       false, 0x0781, 0x5581, 9},
      {"sdc", "usb:serial:S5SCNS0R700123", "Samsung", "PSSD T7", "S5SCNS0R700123", 1000204886016, Bus::Usb, true,
       0x04e8, 0x4001},
      {"sdd", "usb:weak:058f:6387:8053063680", "Generic", "Flash Disk", "", 8053063680, Bus::Usb, false, 0x058f,
       0x6387},
      {"sde", "usb:anon:SanDisk:Cruzer_Blade:4004511744", "SanDisk", "Cruzer Blade", "", 4004511744, Bus::Usb, false,
       0x0781, {}},
      {"sdf", "usb:anon:ATA:WDC_WD40EFRX_68N:4000787030016", "ATA", "WDC WD40EFRX-68N", "", 4000787030016, Bus::Sata,
       false, {}, {}},
  };
  ASSERT_EQ(list->size(), std::size(expected)) << names(*list);
  for (std::size_t i = 0; i < list->size(); ++i) {
    DeviceCandidate want = candidate(expected[i]);
    EXPECT_EQ(render((*list)[i]), render(want));
    EXPECT_TRUE((*list)[i] == want) << expected[i].name;
    EXPECT_EQ((*list)[i].id, (*list)[i].identity.stable_id()) << expected[i].name;
  }
}

TEST(LinuxDiskList, OnlyAnUnreadableBlockFolderFails) {
  SysfsTree t;
  build_machine(t);

  Roots no_sysfs{t.sysfs() / "missing", t.mountinfo()};
  auto failed = list_read_only(no_sysfs);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().debug(),
            "Io(\"cannot list " + (t.sysfs() / "missing/block").string() + ": No such file or directory\")");

  // Without mountinfo nothing is seen to hold "/": the USB disk sdc is no longer a system disk,
  // while internal disks stay system disks.
  Roots no_mountinfo{t.sysfs(), t.sysfs() / "no-such-mountinfo"};
  auto list = list_read_only(no_mountinfo);
  ASSERT_TRUE(list) << list.error().display();
  EXPECT_EQ(system_flags(*list, "sdc"), std::pair(false, false));
  EXPECT_EQ(system_flags(*list, "sda"), std::pair(true, true));

  SysfsTree empty;
  auto none = list_read_only(empty.roots());
  ASSERT_TRUE(none) << none.error().display();
  EXPECT_TRUE(none->empty());
}

TEST(LinuxDiskFacts, WholeDiskNames) {
  SysfsTree t;
  build_machine(t);
  struct Case {
    std::string_view name;
    bool whole;
  } cases[] = {
      {"sdb", true},    {"nvme0n1", true}, {"loop0", true},  // present, whatever its size
      {"sdb1", false},                                        // a partition
      {"sdz", false},                                         // its entry dangles
      {"sdq", false},   {"", false},       {".", false},       {"..", false},
      {"/dev/sdb", false}, {"../block/sdb", false}, {"sdb/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_whole_disk(c.name, t.roots()), c.whole) << '"' << c.name << '"';
}

TEST(LinuxDiskFacts, DeviceNumbersMountsAndRoot) {
  SysfsTree t;
  build_machine(t);
  const Roots roots = t.roots();

  EXPECT_EQ(disk_dev_numbers("sdc", roots), (std::vector<DevNumber>{{8, 32}, {8, 33}, {8, 34}}));
  EXPECT_EQ(disk_dev_numbers("loop1", roots), (std::vector<DevNumber>{{7, 1}}));
  EXPECT_TRUE(disk_dev_numbers("sdb1", roots).empty());

  struct Case {
    std::string_view disk;
    std::vector<Mount> mounts;
    bool root;
  } cases[] = {
      {"sdc", {{{8, 34}, "/", "ext4", "/dev/sdc2"}, {{8, 33}, "/boot/efi", "vfat", "/dev/sdc1"}}, true},
      {"sdb", {{{8, 17}, "/media/usb stick", "vfat", "/dev/sdb1"}}, false},
      {"sda", {}, false},
      {"sdb1", {}, false},  // not a whole disk: nothing stands for it
  };
  for (const auto& c : cases) {
    auto mounts = mounts_of_disk(c.disk, roots);
    ASSERT_TRUE(mounts) << mounts.error().display();
    EXPECT_EQ(*mounts, c.mounts) << c.disk;
    EXPECT_EQ(holds_root(c.disk, roots), c.root) << c.disk;
  }

  Roots no_mountinfo{t.sysfs(), t.sysfs() / "absent"};
  auto err = Error::Io("cannot read " + (t.sysfs() / "absent").string() + ": No such file or directory");
  EXPECT_EQ(mounts_of_disk("sdc", no_mountinfo).error(), err);
  EXPECT_EQ(holds_root("sdc", no_mountinfo).error(), err);
}

// dm-0 (device-mapper) stacked on the stick's partition sdd1, as its `holders` folder names it.
void stack_dm0_on_sdd1(const SysfsTree& t) {
  std::string sdd_part = std::string("devices/") + std::string(usb_bus) +
                         "/2-4/2-4:1.0/host8/target8:0:0/8:0:0:0/block/sdd/sdd1";
  t.attr("devices/virtual/block/dm-0/dev", "254:0");
  t.link(sdd_part + "/holders/dm-0", "devices/virtual/block/dm-0");
  t.link("block/dm-0", "devices/virtual/block/dm-0");
}

// Root on device-mapper (LVM, LUKS) over a stick's partition: the mount's source is dm-0, which
// the partition's `holders` folder names.
TEST(LinuxDiskFacts, StackedDevicesStandForTheirDisk) {
  SysfsTree t;
  build_machine(t);
  stack_dm0_on_sdd1(t);
  t.write_mountinfo(
      "27 1 254:0 / / rw,relatime - ext4 /dev/mapper/vg-root rw\n"
      "30 27 8:33 / /boot/efi rw,relatime - vfat /dev/sdc1 rw\n");

  EXPECT_EQ(disk_dev_numbers("sdd", t.roots()), (std::vector<DevNumber>{{8, 48}, {8, 49}, {254, 0}}));
  EXPECT_EQ(holds_root("sdd", t.roots()), true);
  EXPECT_EQ(holds_root("sdc", t.roots()), false);

  auto list = list_read_only(t.roots());
  ASSERT_TRUE(list) << list.error().display();
  EXPECT_EQ(system_flags(*list, "sdd"), std::pair(true, true));
  EXPECT_EQ(system_flags(*list, "sdc"), std::pair(false, false));
}

TEST(LinuxDiskFacts, MountinfoLines) {
  SysfsTree t;
  t.write_mountinfo(
      "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw,errors=continue\n"  // proc(5)'s example
      "40 27 8:17 / /media/a\\040b\\011c\\134d rw - vfat /dev/disk\\040x rw\n"             // escapes undone
      "41 27 8:18 / /plain rw - ext4 /dev/sdb2 rw\n"
      "broken line\n"
      "42 27 8-19 / /bad-dev rw - ext4 /dev/sdb3 rw\n"    // no MAJ:MIN
      "43 27 8:20 / /no-dash rw ext4 /dev/sdb4 rw\n"       // no separator
      "44 27 8:21 / /short rw - ext4\n"                    // nothing after the type
      "45 27 8:22 / /odd\\04 rw - ext4 /dev/x\\9 rw\n");  // a cut-off escape stays as it is
  auto mounts = read_mounts(t.roots());
  ASSERT_TRUE(mounts) << mounts.error().display();
  const std::vector<Mount> want = {
      {{98, 0}, "/mnt2", "ext3", "/dev/root"},
      {{8, 17}, "/media/a b\tc\\d", "vfat", "/dev/disk x"},
      {{8, 18}, "/plain", "ext4", "/dev/sdb2"},
      {{8, 22}, "/odd\\04", "ext4", "/dev/x\\9"},
  };
  EXPECT_EQ(*mounts, want);
}

// A folder standing for "/" that holds device nodes, as /dev holds them: mounts whose device
// number is anonymous are traced through the node they were mounted from.
class DeviceNodes {
 public:
  fs::path root() const { return root_.path(); }
  // A block (or character) device node at `rel` with the numbers `major`:`minor`.
  void node(const fs::path& rel, unsigned major, unsigned minor, mode_t type = S_IFBLK) const {
    fs::create_directories((root() / rel).parent_path());
    EXPECT_EQ(::mknod((root() / rel).c_str(), type | 0600, makedev(major, minor)), 0) << rel;
  }
  void link(const fs::path& rel, const fs::path& target) const {
    fs::create_directories((root() / rel).parent_path());
    fs::create_symlink(target, root() / rel);
  }
  void file(const fs::path& rel) const {
    fs::create_directories((root() / rel).parent_path());
    std::ofstream(root() / rel) << "not a device\n";
  }

 private:
  fixture::TempDir root_{"kvib-devroot"};
};

// btrfs (and any filesystem that can span devices) shows an anonymous number (major 0) in
// mountinfo; its source names the device it was mounted from. That node's number decides the
// disk, except for FUSE, whose source any user may name.
TEST(LinuxDiskFacts, AMountOnAnAnonymousNumberBelongsToTheDiskOfItsSourceNode) {
  KVIB_SKIP_UNLESS(fixture::Need::root);  // mknod
  SysfsTree t;
  build_machine(t);
  stack_dm0_on_sdd1(t);  // LUKS, which carries a btrfs

  DeviceNodes d;
  d.node("dev/sdb", 8, 16);
  d.node("dev/sdc2", 8, 34);
  d.node("dev/dm-0", 254, 0);
  d.link("dev/mapper/luks-root", "../dm-0");
  d.node("dev/disk x", 8, 48);
  d.node("dev/tty-like", 8, 16, S_IFCHR);  // a character device with a disk's numbers
  d.file("srv/image.img");
  t.write_mountinfo(
      "21 1 0:40 / /mnt/pool rw,relatime shared:30 - btrfs /dev/sdb rw,space_cache=v2,subvolid=5,subvol=/\n"
      "22 1 0:40 /@home /home/a\\040b rw,relatime shared:31 - btrfs /dev/sdb rw,subvolid=256,subvol=/@home\n"
      "23 1 0:41 / / rw,relatime - btrfs /dev/mapper/luks-root rw\n"
      "24 1 0:42 / /media/escaped rw - btrfs /dev/disk\\040x rw\n"
      "30 1 0:50 / /home/u/sshfs rw,nosuid,nodev - fuse.sshfs /dev/sdc2 rw,user_id=1000\n"
      "31 1 0:51 / /home/u/fuse rw,nosuid,nodev - fuse /dev/sdc2 rw,user_id=1000\n"
      "32 1 0:52 / /srv/file rw - btrfs /srv/image.img rw\n"
      "33 1 0:53 / /srv/chr rw - btrfs /dev/tty-like rw\n"
      "34 1 0:54 / /srv/gone rw - btrfs /dev/gone rw\n"
      "35 1 0:55 / /srv/folder rw - btrfs /dev rw\n"
      "36 1 0:56 / /tmp rw - tmpfs tmpfs rw\n"
      "37 1 0:57 / /srv/relative rw - btrfs dev/sdb rw\n"
      // A real device number is the disk's whatever the source says.
      "40 1 8:17 / /media/usb rw - vfat /dev/sdc2 rw\n");
  Roots roots = t.roots();
  roots.device_root = d.root();

  struct Case {
    std::string_view disk;
    std::vector<Mount> mounts;
    bool root;
  } cases[] = {
      {"sdb",
       {{{0, 40}, "/mnt/pool", "btrfs", "/dev/sdb"},
        {{0, 40}, "/home/a b", "btrfs", "/dev/sdb"},
        {{8, 17}, "/media/usb", "vfat", "/dev/sdc2"}},
       false},
      {"sdd", {{{0, 41}, "/", "btrfs", "/dev/mapper/luks-root"}, {{0, 42}, "/media/escaped", "btrfs", "/dev/disk x"}},
       true},
      {"sdc", {}, false},
  };
  for (const auto& c : cases) {
    auto mounts = mounts_of_disk(c.disk, roots);
    ASSERT_TRUE(mounts) << mounts.error().display();
    EXPECT_EQ(*mounts, c.mounts) << c.disk;
    EXPECT_EQ(holds_root(c.disk, roots), c.root) << c.disk;
  }

  auto list = list_read_only(roots);
  ASSERT_TRUE(list) << list.error().display();
  EXPECT_EQ(system_flags(*list, "sdd"), std::pair(true, true)) << "\"/\" on btrfs on LUKS on the stick";
  EXPECT_EQ(system_flags(*list, "sdb"), std::pair(false, false));
  EXPECT_EQ(system_flags(*list, "sdc"), std::pair(false, false)) << "a FUSE source is no disk's";

  // The nodes are looked up under the device root only.
  roots.device_root = d.root() / "srv";
  EXPECT_EQ(holds_root("sdd", roots), false);
}

TEST(PlatformEnumerator, ANewEnumerationOnEveryCall) {
  SysfsTree t;
  build_machine(t);
  PlatformEnumerator platform(t.roots());
  const DeviceEnumerator& as_enumerator = platform;
  const DeviceSnapshot& as_snapshot = platform;

  auto first = as_enumerator.list();
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first, list_read_only(t.roots()));
  EXPECT_EQ(as_snapshot.list(), first);

  t.disk("loop2", "", 4096, 0, "7:2");
  auto second = as_snapshot.list();
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(second->size(), first->size() + 1) << names(*second);

  PlatformEnumerator broken(Roots{t.sysfs() / "missing", t.mountinfo()});
  EXPECT_EQ(broken.list().error().kind(), Error::Kind::Io);
}

// ---- this machine ----

// A loop device over a small file, detached again at the end of the test.
struct ScratchLoop {
  fixture::TempDir dir{"kvib-loop"};
  std::string why;
  std::unique_ptr<fixture::LoopDevice> device = fixture::LoopDevice::attach(dir.path() / "backing", 8 << 20, why);
};

TEST(LinuxDiskListOnThisMachine, ListsItsDisksAndMarksTheRootDisk) {
  KVIB_SKIP_UNLESS(fixture::Need::root, fixture::Need::loop_devices);
  ScratchLoop loop;
  ASSERT_TRUE(loop.device) << loop.why;

  auto list = PlatformEnumerator().list();
  ASSERT_TRUE(list) << list.error().display();

  const DeviceCandidate* ours = find(*list, loop.device->name());
  ASSERT_NE(ours, nullptr) << names(*list);
  EXPECT_EQ(ours->size, 8u << 20);
  EXPECT_EQ(ours->bus, Bus::Other);
  EXPECT_FALSE(ours->is_usb);
  EXPECT_TRUE(ours->is_system) << "a loop device is neither USB nor removable";
  // The number the kernel gives the device itself.
  {
    const int fd = ::open(loop.device->path().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << loop.device->path();
    std::uint64_t diskseq = 0;
    const int got = ::ioctl(fd, BLKGETDISKSEQ, &diskseq);
    ::close(fd);
    ASSERT_EQ(got, 0) << "BLKGETDISKSEQ";
    EXPECT_EQ(ours->identity.diskseq, diskseq);
  }

  // lsblk reads the same sysfs on its own: each whole disk it shows with a size must be listed
  // with that size. Loop devices are left out here: other tests attach and detach theirs.
  std::istringstream lsblk(fixture::run({"lsblk", "--nodeps", "--noheadings", "--bytes", "--output", "NAME,SIZE,TYPE"}).out);
  int compared = 0;
  for (std::string name, size, type; lsblk >> name >> size >> type;) {
    if (type == "loop" || size == "0") continue;
    const DeviceCandidate* c = find(*list, name);
    ASSERT_NE(c, nullptr) << name << " is missing from: " << names(*list);
    EXPECT_EQ(std::to_string(c->size), size) << name;
    ++compared;
  }
  EXPECT_GT(compared, 0) << "lsblk showed no disk";

  // The disk under "/", found by the device number of "/" itself, is a system disk.
  struct stat root {};
  ASSERT_EQ(::stat("/", &root), 0);
  if (major(root.st_dev) == 0) GTEST_SKIP() << "\"/\" is not on a block device here";
  int root_disks = 0;
  for (const auto& c : *list) {
    auto holds = holds_root(*c.identity.mac_bsd_name);
    ASSERT_TRUE(holds) << holds.error().display();
    if (!*holds) continue;
    ++root_disks;
    EXPECT_TRUE(c.is_system && c.identity.is_system) << *c.identity.mac_bsd_name;
  }
  EXPECT_EQ(root_disks, 1) << names(*list);
}

// "/" on a btrfs on a stick, as a process sees it after a chroot into that btrfs in a private
// mount namespace: mountinfo shows "/" on an anonymous number, with the stick as its source. The
// stick is then a system disk, and the gate gives it no row.
TEST(LinuxDiskListOnThisMachine, AStickWhoseBtrfsIsRootIsASystemDiskWithoutARow) {
  KVIB_SKIP_UNLESS(fixture::Need::root, fixture::Need::mount_namespace, fixture::Need::loop_devices);
  fixture::TempDir dir("kvib-btrfs-root");
  std::string why;
  auto loop = fixture::LoopDevice::attach(dir.path() / "backing", 32 << 20, why);
  ASSERT_TRUE(loop) << why;
  ASSERT_EQ(fixture::run({"mkfs.btrfs", "-q", "-f", "--mixed", loop->path()}).status, 0);
  const std::string serial = "BTRFSROOT0001";
  const fs::path root = dir.path() / "root";
  fs::create_directories(root);

  // The child reports what it saw, one line before the chroot and one after, or where it failed.
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::close(report[0]);
    const auto say = [&](const std::string& line) { (void)!::write(report[1], line.data(), line.size()); };
    const auto fail = [&](const std::string& what) {
      say("failed: " + what + "\n");
      ::_exit(1);
    };
    const auto seen = [&](const char* when) {
      auto list = list_read_only();
      if (!list) fail(list.error().display());
      const DeviceCandidate* stick = find(*list, loop->name());
      int rows = 0;
      for (const auto& row : confirm_gate::list_usb_rows_for(*list, Profile::Purchaser)) rows += row.serial == serial;
      say(std::string(when) + ": " + (stick ? (stick->is_system ? "system disk" : "not a system disk") : "not listed") +
          ", rows " + std::to_string(rows) + "\n");
    };
    if (auto e = fixture::enter_private_mount_namespace(); !e.empty()) fail(e);
    if (auto e = fixture::show_usb_sticks({fixture::usb_stick_entry(*loop, serial, 16000000000)}); !e.empty()) fail(e);
    if (::mount(loop->path().c_str(), root.c_str(), "btrfs", 0, nullptr) != 0) fail("mount btrfs");
    seen("mounted");
    for (const char* folder : {"sys", "proc", "dev"}) {
      const fs::path inside = root / folder;
      fs::create_directories(inside);
      if (::mount(("/" + std::string(folder)).c_str(), inside.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
        fail(std::string("bind /") + folder);
    }
    if (::chroot(root.c_str()) != 0 || ::chdir("/") != 0) fail("chroot");
    seen("as /");
    ::_exit(0);
  }
  ::close(report[1]);
  std::string lines;
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);;) {
    pollfd p{report[0], POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      lines += "(no end within 30 s)";
      ::kill(child, SIGKILL);
      break;
    }
    char buf[512];
    const ssize_t n = ::read(report[0], buf, sizeof buf);
    if (n <= 0) break;
    lines.append(buf, static_cast<std::size_t>(n));
  }
  ::close(report[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(lines, "mounted: not a system disk, rows 1\nas /: system disk, rows 0\n");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace kvib::device::linux
