# The stand-in core answers cross-origin control API requests from the interface's own pages.
orla_setting(ORLA_STANDIN_UI_ORIGIN "orla://localhost" DOC "origin of the interface's pages, allowed by the stand-in core's control API")
