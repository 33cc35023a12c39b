# Settings shared by several modules: one cache entry each, turned into one generated header.
set(KVIB_APP_ID "jp.zelkor.kvib" CACHE STRING "Application identifier")
set(KVIB_MEDIA_HOST "downloads.zelkor.example" CACHE STRING "The only host images and the shipping manifest come from")
set(KVIB_TEST_STICK_SERIAL "KVIBTRANSIT00001" CACHE STRING "USB serial of the designated lab test stick")
set(KVIB_TEST_STICK_SIZE "15728640000" CACHE STRING "Size in bytes of the designated lab test stick")
set(KVIB_LAB_SSD_SERIAL "KVIBLABSSD01" CACHE STRING "USB serial of the lab work SSD")
set(KVIB_APP_PROGRAM "/opt/zelkor-kvib/bin/zelkor-kvib" CACHE STRING
    "Installed desktop application: the only program the helper service answers")
set(KVIB_HELPER_PROGRAM "/opt/zelkor-kvib/libexec/zelkor_kvib_helper" CACHE STRING
    "Installed helper program, started by its systemd units")

configure_file(${CMAKE_SOURCE_DIR}/cmake/settings.hpp.in ${CMAKE_BINARY_DIR}/generated/kvib/settings.hpp @ONLY)
