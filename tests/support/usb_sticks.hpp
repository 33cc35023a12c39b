// Loop devices shown as USB sticks: inside a private mount namespace, a tmpfs over /sys/block
// holds one entry per stick (size, dev, removable, a device link), and a tmpfs over
// /sys/devices/software holds the USB device above each one (idVendor, idProduct, serial). The
// disk list then sees exactly these sticks; /dev/loopN stays the real device behind each. A
// listing can be made to wait at one of them (HeldListing).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/loop_device.hpp"

namespace kvib::fixture {

// One /sys/block entry and the USB device above it.
struct UsbStickEntry {
  std::string name;          // kernel name, the loop device's ("loop7")
  std::string dev;           // "MAJOR:MINOR" of that device
  std::uint64_t size = 0;    // bytes the entry says (a multiple of 512; may exceed the device)
  std::string serial;        // the USB serial, written as it stands; empty: no `serial` at all
  std::uint16_t id_vendor = 0x0781;
  std::uint16_t id_product = 0x5581;
  std::string vendor = "KVIBTEST";  // SCSI vendor and model of the disk
  std::string model = "Loop Stick";
  bool removable = true;
  std::optional<std::uint64_t> diskseq;  // written as `diskseq` when present
};

// The entry for `loop` with its name, device number and disk sequence number, saying `size`
// bytes. The number is the device's now: a loop device attached again gets a new one.
UsbStickEntry usb_stick_entry(const LoopDevice& loop, std::string serial, std::uint64_t size);

// Covers /sys/block and /sys/devices/software with tmpfs mounts that hold exactly `sticks`.
// Call inside a private mount namespace (enter_private_mount_namespace, enter_test_network);
// calling it again replaces the earlier sticks. Answers an empty text, or why it could not.
std::string show_usb_sticks(const std::vector<UsbStickEntry>& sticks);

// A slow disk list: the `size` of one stick that show_usb_sticks shows becomes a FIFO, so every
// listing that reaches that stick waits, in open() and then in read(), until the test lets it go.
// Dropped, it lets a waiting listing go with an empty size (the stick is then left out); the FIFO
// stays until show_usb_sticks is called again.
class HeldListing {
 public:
  // Null with the reason in `why` when the FIFO cannot be made.
  [[nodiscard]] static std::unique_ptr<HeldListing> hold(const UsbStickEntry& stick, std::string& why);
  ~HeldListing();
  HeldListing(const HeldListing&) = delete;
  HeldListing& operator=(const HeldListing&) = delete;

  // Whether a listing reaches the stick within `timeout`; it stays held there.
  [[nodiscard]] bool wait_until_reached(std::chrono::milliseconds timeout);
  // Lets the listing go on with the size the entry says.
  void release();

 private:
  HeldListing(std::string path, std::uint64_t size) : path_(std::move(path)), size_(size) {}
  std::string path_;
  std::uint64_t size_;
  int writer_ = -1;
};

// Covers /sys with a tmpfs in which "block" is a regular file, so the disk folder cannot be
// listed at all (root reads any folder, so a mode would not do). Same namespace rule.
std::string make_sys_block_unlistable();

}  // namespace kvib::fixture
