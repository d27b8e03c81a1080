"""The RezoZOZ emulator that system tests use as the building's management
server: reachable from the gateway at the address a test chooses, answering
the gateway's statements from its seeded database."""
import json
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "sandbox"))

from rezozoz import RezoZozServer  # noqa: E402

pytestmark = pytest.mark.peers

CLIENT = r"""
import socket, sys
s = socket.create_connection((sys.argv[1], 61696), timeout=5)
s.sendall(sys.argv[2].encode())
data = b""
while True:
    c = s.recv(4096)
    if not c:
        break
    data += c
print(data.decode())
"""


def ask(sb, address, request):
    r = sb.run_in_gateway(["python3", "-c", CLIENT, address, request])
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


def test_emulator_answers_the_gateways_statements(sandbox):
    rz = RezoZozServer(sandbox, ns="home", address="192.168.1.2")
    lookup = ("{\"action\":\"execSQL\",\"data\":\"SELECT IP FROM system_device_tree WHERE "
              "(ID='A1001001' AND SubID='3' AND Code='250' AND SubCode='1')\"}")
    assert ask(sandbox, "192.168.1.2", lookup) == {"success": True, "data": [{"IP": "10.10.0.1"}]}

    phones = ask(sandbox, "192.168.1.2", "{\"action\":\"execSQL\",\"data\":\"SELECT ID, IpTableNote, FCM, SubCode, "
                 "NickName, State FROM iot_system_device_tree where Code=300 AND (ID BETWEEN 'GW42_1' AND 'GW42_8')\"}")
    assert phones["success"] is True
    assert [p["ID"] for p in phones["data"]] == ["GW42_1", "GW42_2"]
    assert all(isinstance(v, str) for p in phones["data"] for v in p.values())

    assert ask(sandbox, "192.168.1.2", '{"action":"execSQL","data":"SELECT nope FROM nowhere"}')["success"] is False
    assert ask(sandbox, "192.168.1.2", '{ "action": "regPhone", "data": {"ID": "GW42_3", "SubCode": "1"} }')[
        "success"] is True
    assert [p["ID"] for p in ask(sandbox, "192.168.1.2", '{ "action": "getPhones" }')["data"]] == [
        "GW42_1", "GW42_2", "GW42_3"]
    assert len(rz.requests()) == 5
