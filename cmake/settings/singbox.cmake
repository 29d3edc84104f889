# Proxy core control.
orla_setting(ORLA_TUN_REMOTE_DNS "1.1.1.1" DEV "127.0.0.1" DOC "IPv4 address of the DNS-over-HTTPS resolver of TUN mode")
orla_setting(ORLA_CONNECTIVITY_CHECK_DOMAINS "msftconnecttest.com,msftncsi.com"
  DOC "domain suffixes of the connectivity checks resolved locally in TUN mode (comma-separated)")
orla_setting(ORLA_CORE_PROGRAM "" DOC "the core executable; empty: \"sing-box\" beside the program")
# Build folders configured before the unit became a per-user template still cache the old plain unit name.
if(DEFINED CACHE{ORLA_TUN_SERVICE_UNIT} AND NOT ORLA_TUN_SERVICE_UNIT MATCHES "@\\.service$")
  unset(ORLA_TUN_SERVICE_UNIT CACHE)
endif()
orla_setting(ORLA_TUN_SERVICE_UNIT "orlawarden-tun@.service" TEST "orlawarden-tun-test@.service"
  DOC "systemd template unit whose per-user instance runs the core in TUN mode (test builds never name the installed one)")
orla_setting(ORLA_SYSTEMCTL_PROGRAM "systemctl" DOC "the systemctl executable")
orla_setting(ORLA_PKEXEC_PROGRAM "pkexec" DOC "the pkexec executable used to relaunch with administrator rights")
