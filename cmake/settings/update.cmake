# Update mirrors (bases; the manifest is "<base>/download/latest.json") and the minisign public key of the
# update signature (base64 of the public-key file).
orla_setting(ORLA_UPDATE_MIRRORS "https://dl1.orlawarden.com,https://dl2.orlawarden.com" TEST "https://127.0.0.1:1" DOC "comma-separated update mirror bases")
orla_setting(ORLA_UPDATE_PUBKEY "" DOC "base64 minisign public key of the update signature")
# The Linux package is a .deb handed to this command (split at blanks, the package path and its signature
# appended; no shell): pkexec runs the package's helper as root, which copies the package into a folder of its
# own, verifies it there with the key compiled into it and only then runs the package installer on that copy.
orla_setting(ORLA_UPDATE_INSTALLER "pkexec /usr/lib/orlanet/orlanet-update-install"
  DOC "command that installs a downloaded update package")
orla_setting(ORLA_UPDATE_PACKAGE_INSTALLER "dpkg -i" DOC "command the update helper runs as root on the verified copy")
orla_setting(ORLA_UPDATE_STAGING_DIR "/var/cache/orlanet"
  DOC "root's private folder where the update helper verifies a package")
