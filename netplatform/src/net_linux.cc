// The libnet.h calls over rtnetlink live here.
