# A stock gRPC client (grpcio, stubs from its own protoc plugin) calling tarvo
# serve over plain-text HTTP/2.
# Usage: grpc_tarvo.py SOURCE_DIR WORK_DIR HOST:PORT APP_TOKEN AGENT_TOKEN; prints JSON.
import json
import os
import re
import subprocess
import sys

import grpc
from grpc_tools import protoc

source, work, addr, app, agent = sys.argv[1:6]
protos = ["tarvo/v1/tarvo.proto", "tarvo/v1/forecast.proto", "tarvo/v1/registry.proto"]
# The messages from the system's protoc; the stubs from grpcio's own plugin, whose
# older parser predates proto3's "optional" (a label that does not change a stub).
rc = subprocess.run(["/usr/bin/protoc", "-I" + source, "--python_out=" + work] + protos).returncode
if rc != 0:
    sys.exit("protoc failed")
plain = os.path.join(work, "plain")
for p in protos:
    os.makedirs(os.path.dirname(os.path.join(plain, p)), exist_ok=True)
    with open(os.path.join(source, p)) as f, open(os.path.join(plain, p), "w") as g:
        g.write(re.sub(r"^(\s*)optional ", r"\1", f.read(), flags=re.M))
rc = protoc.main(["", "-I" + plain, "-I/usr/include", "--grpc_python_out=" + work] + protos)
if rc != 0:
    sys.exit("grpc stubs failed")
sys.path.insert(0, work)
from tarvo.v1 import tarvo_pb2 as pb  # noqa: E402
from tarvo.v1 import tarvo_pb2_grpc as rpc  # noqa: E402

channel = grpc.insecure_channel(addr)


def auth(token):
    return [("authorization", "Bearer " + token)] if token else []


def outcome(f):
    try:
        f()
        return "OK"
    except grpc.RpcError as e:
        return e.code().name


pair = rpc.PairServiceStub(channel)
printers = rpc.PrinterServiceStub(channel)
settings = rpc.SettingsServiceStub(channel)
out = {
    "about": outcome(lambda: pair.About(pb.AboutRequest())),
    "listApp": outcome(lambda: printers.ListPrinters(pb.ListPrintersRequest(), metadata=auth(app))),
    "listNone": outcome(lambda: printers.ListPrinters(pb.ListPrintersRequest())),
    "listAgent": outcome(lambda: printers.ListPrinters(pb.ListPrintersRequest(), metadata=auth(agent))),
    "telemetry": outcome(lambda: settings.ListTelemetry(pb.ListTelemetryRequest(limit=5), metadata=auth(app))),
}
watch = rpc.WatchServiceStub(channel).Watch(pb.WatchRequest(), metadata=auth(app), timeout=30)
first = next(watch)
out["watchFirst"] = first.WhichOneof("event")
watch.cancel()
print(json.dumps(out))
