# Per-generator CPack settings: the .deb installs into /opt/pelkaro (bin/ and share/pelkaro/
# beside each other, as the program looks for them); the archive holds the same two folders
# under its top folder.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_PACKAGING_INSTALL_PREFIX "/opt/pelkaro")
endif()
