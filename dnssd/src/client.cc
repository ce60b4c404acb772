// The dns_sd.h service calls over avahi-client live here.
