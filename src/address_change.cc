// address_change
