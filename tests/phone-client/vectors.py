"""Prints a fixed CPace vector (all inputs fixed) for the router's unit test."""

import cpace

code = "012345"
router_id = "abcdefghijk234567"[:16]
session = "AAAAAAAAAAAAAAAAAAAAAA"
role = "manager"
phone_key = bytes(range(91))
salt = bytes(range(16))
phone_seed = bytes([7]) * 64
router_seed = bytes([9]) * 64

ex = cpace.PhoneExchange(code, router_id, session, role, phone_key, salt=salt, scalar_seed=phone_seed)
router_scalar = cpace.scalar_from_uniform(router_seed)
msg_b = cpace.multiply(router_scalar, ex.g)
key = ex.finish(msg_b)
print("router_id", router_id)
print("msg_a", ex.msg_a.hex())
print("msg_b", msg_b.hex())
print("key", key.hex())
print("confirm_router", cpace.confirm(key, "router").hex())
print("confirm_phone", cpace.confirm(key, "phone").hex())
