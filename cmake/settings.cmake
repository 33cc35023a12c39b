# Settings shared by several modules: one cache entry each, turned into one generated header.
set(KVIB_APP_ID "jp.zelkor.kvib" CACHE STRING "Application identifier")
set(KVIB_MEDIA_HOST "downloads.zelkor.example" CACHE STRING "The only host images and the shipping manifest come from")
set(KVIB_MAX_STICK_BYTES "274877906944" CACHE STRING "Largest stick in bytes (256 GiB, inclusive) that the application offers to write")
set(KVIB_TEST_STICK_SERIAL "KVIBTRANSIT00001" CACHE STRING "USB serial of the designated lab test stick")
set(KVIB_TEST_STICK_SIZE "15728640000" CACHE STRING "Size in bytes of the designated lab test stick")
set(KVIB_LAB_SSD_SERIAL "KVIBLABSSD01" CACHE STRING "USB serial of the lab work SSD")
set(KVIB_APP_PROGRAM "/opt/zelkor-kvib/bin/zelkor-kvib" CACHE STRING
    "Installed desktop application: the only program the helper service answers")
set(KVIB_HELPER_PROGRAM "/opt/zelkor-kvib/libexec/zelkor_kvib_helper" CACHE STRING
    "Installed helper program, started by its systemd units")
set(KVIB_SYSTEMD_UNIT_DIR "/usr/lib/systemd/system" CACHE STRING
    "Where the helper's systemd units are installed, whatever the install prefix (the package location)")
set(KVIB_POLKIT_ACTION_DIR "/usr/share/polkit-1/actions" CACHE STRING
    "Where the helper's polkit action is installed, whatever the install prefix (polkit reads only there)")
# The Debian package, and the folder of its documentation (the helper's unit names its README).
set(KVIB_PACKAGE_NAME "zelkor-kvib")
set(KVIB_PACKAGE_DOC_DIR "/usr/share/doc/${KVIB_PACKAGE_NAME}")
# The polkit action every disk write is authorized for.
set(KVIB_WRITE_ACTION "${KVIB_APP_ID}.write")

# Expected SHA-256 of each built-in image (64 lower-case hex digits). The published images are not
# available to this build: these are stand-ins (the digest of "stand-in digest 37-X") until release.
set(KVIB_ISO_SHA256_37E "a3f295f3d11ff3a08c902a92b7172eae7e65c8d84f6fab0a70ab1b11ae2b7539" CACHE STRING "Expected SHA-256 of the built-in image 37-E")
set(KVIB_ISO_SHA256_37G "814ae733fde9d2dab629802765cf2b4eef50c676a9475de23baf2b8bab2f249f" CACHE STRING "Expected SHA-256 of the built-in image 37-G")
set(KVIB_ISO_SHA256_37H "38134191c931fbd4eff2b39df4f2ca07f00f791cd156f2f0236bd812dc33a33e" CACHE STRING "Expected SHA-256 of the built-in image 37-H")
set(KVIB_ISO_SHA256_37I "ac453c9e3d750b6dce265aea63a8ffba09e2ec7f35e13b1511fb20bc76e8ee73" CACHE STRING "Expected SHA-256 of the built-in image 37-I")
set(KVIB_ISO_SHA256_37J "c4172f60aacf854857d955c404831bd330aca605e4b1b5ec7c99532d27181c3c" CACHE STRING "Expected SHA-256 of the built-in image 37-J")
set(KVIB_ISO_SHA256_37K "9798366756ef71546a834833d90726e34bb8de9b067ea425a21f4c1d296d68da" CACHE STRING "Expected SHA-256 of the built-in image 37-K")
set(KVIB_ISO_SHA256_37L "09008152bd127195ef3dd537822ac3930099f0d3172e69aa709f6d2c994a8c8d" CACHE STRING "Expected SHA-256 of the built-in image 37-L")
set(KVIB_ISO_SHA256_37M "ff1ddc448bf997c25ab9b432dbf803ae290246ef970b2a1183dbc24d28dcbe78" CACHE STRING "Expected SHA-256 of the built-in image 37-M")
set(KVIB_ISO_SHA256_37N "d017dd5496e3871f73d49539d83a5757e30afec73972ada5e928ad424da61bf1" CACHE STRING "Expected SHA-256 of the built-in image 37-N")

# Where a developer machine keeps images: the image acquisition looks for the image's file name in
# the two folders, then for the one file. A relative location lies inside the home folder; a
# location that does not exist is skipped.
set(KVIB_DEV_ISO_FOLDER_1 "Zelkor/iso" CACHE STRING "First developer folder of images (relative: inside \$HOME)")
set(KVIB_DEV_ISO_FOLDER_2 "Downloads" CACHE STRING "Second developer folder of images (relative: inside \$HOME)")
set(KVIB_DEV_ISO_FILE "Zelkor/dev/zelkor-dev.iso" CACHE STRING "One fixed developer image file (relative: inside \$HOME)")

# The write-once image table of a developer machine: candidate image paths (a CMake list, relative
# ones inside the home folder) for the built-in images 37-E, 37-N and 37-I; 37-N and 37-I try the
# application's cache first, and every other label uses the list of 37-E.
set(KVIB_WRITE_ONCE_IMAGES_37E "Zelkor/iso/zelkor-offline-bootstrap-prod-q71mb-p2freeze-offapt-37e.iso" CACHE STRING
    "Write-once candidates for 37-E and every label without a list (;-separated)")
set(KVIB_WRITE_ONCE_IMAGES_37N "Zelkor/iso/zelkor-offline-bootstrap-prod-q71mb-p2freeze-offapt-37n-grub-disk-menu.iso" CACHE STRING
    "Write-once candidates for 37-N after the cache path (;-separated)")
set(KVIB_WRITE_ONCE_IMAGES_37I "Zelkor/iso/zelkor-offline-bootstrap-prod-q71mb-p2freeze-offapt-37i.iso" CACHE STRING
    "Write-once candidates for 37-I after the cache path (;-separated)")
# Each list as the body of a C++ array of texts.
foreach(label 37E 37N 37I)
  set(items ${KVIB_WRITE_ONCE_IMAGES_${label}})
  if(NOT items)
    message(FATAL_ERROR "KVIB_WRITE_ONCE_IMAGES_${label} needs at least one path")
  endif()
  list(TRANSFORM items PREPEND "\"")
  list(TRANSFORM items APPEND "\"")
  list(JOIN items ", " KVIB_WRITE_ONCE_IMAGES_${label}_CXX)
endforeach()

configure_file(${CMAKE_SOURCE_DIR}/cmake/settings.hpp.in ${CMAKE_BINARY_DIR}/generated/kvib/settings.hpp @ONLY)
