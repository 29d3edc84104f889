// orlanet-update-install PACKAGE SIGNATURE: installs an update package as root (started through pkexec) after
// verifying its own private copy of it; see update/install.h.
#include "update/install.h"

int main(int argc, char** argv) { return orla::update::update_install_main(argc, argv); }
