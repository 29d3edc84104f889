# The window: whether "--automation" (WebDriver control of the window) is honoured. Test and development
# builds only; a product build ignores the flag.
orla_setting(ORLA_AUTOMATION "off" TEST "on" DOC "\"on\": the window obeys --automation (WebDriver); product builds: \"off\"")
