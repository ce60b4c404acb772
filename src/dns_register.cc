// dns_register
