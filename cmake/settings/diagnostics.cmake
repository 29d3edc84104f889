# Diagnostics: the trace page read through the core by "cmd_exit_ip" (a content-delivery network's
# "/cdn-cgi/trace", plain key=value lines).
orla_setting(ORLA_EXIT_IP_TRACE_URL "https://www.cloudflare.com/cdn-cgi/trace"
  TEST "http://127.0.0.1:9/cdn-cgi/trace" DOC "trace page whose ip= and loc= lines name the exit address")
