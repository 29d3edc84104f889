# Update mirrors (bases; the manifest is "<base>/download/latest.json") and the minisign public key of the
# update signature (base64 of the public-key file).
orla_setting(ORLA_UPDATE_MIRRORS "https://dl1.orlawarden.com,https://dl2.orlawarden.com" TEST "https://127.0.0.1:1" DOC "comma-separated update mirror bases")
orla_setting(ORLA_UPDATE_PUBKEY "" DOC "base64 minisign public key of the update signature")
# The Linux package is a .deb handed to this command (split at blanks, the package path appended; no shell).
orla_setting(ORLA_UPDATE_INSTALLER "pkexec dpkg -i" DOC "command that installs a downloaded update package")
