# Diagnostics: the trace page read through the core by "cmd_exit_ip" (a content-delivery network's
# "/cdn-cgi/trace", plain key=value lines).
orla_setting(ORLA_EXIT_IP_TRACE_URL "https://www.cloudflare.com/cdn-cgi/trace"
  TEST "http://127.0.0.1:9/cdn-cgi/trace" DOC "trace page whose ip= and loc= lines name the exit address")
# The limit of each request of the egress probe through the core (ms): how long a line that never answers holds a
# connect or a line test. The window tests run against a test build with a shorter one; development builds keep the
# product's.
orla_setting(ORLA_EGRESS_PROBE_TIMEOUT_MS "5000" TEST "2500" DEV "5000"
  DOC "limit of each egress probe request through the core, in milliseconds")
