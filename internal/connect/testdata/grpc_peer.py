# A stock gRPC client (grpcio) calling the test service over plain-text HTTP/2.
# Usage: grpc_peer.py PROTO_DIR WORK_DIR HOST:PORT; prints what it saw as JSON.
import json
import os
import sys

import grpc
from grpc_tools import protoc

proto_dir, work, addr = sys.argv[1:4]
with open(os.path.join(work, "status.proto"), "w") as f:
    f.write('syntax = "proto3"; package google.rpc; import "google/protobuf/any.proto";\n'
            "message Status { int32 code = 1; string message = 2; repeated google.protobuf.Any details = 3; }\n")
rc = protoc.main(["", "-I" + proto_dir, "-I" + work, "-I/usr/include", "--python_out=" + work,
                  "--grpc_python_out=" + work, "ping.proto", "status.proto"])
if rc != 0:
    sys.exit("protoc failed")
sys.path.insert(0, work)
import ping_pb2  # noqa: E402
import ping_pb2_grpc  # noqa: E402
import status_pb2  # noqa: E402

out = {}
channel = grpc.insecure_channel(addr)
stub = ping_pb2_grpc.PingServiceStub(channel)


def error_of(e):
    d = {"code": e.code().name, "message": e.details()}
    for k, v in e.trailing_metadata() or ():
        if k == "grpc-status-details-bin":
            st = status_pb2.Status()
            st.ParseFromString(v)
            for any_ in st.details:
                fd = ping_pb2.FailDetail()
                if any_.Unpack(fd):
                    d["detail"] = {"why": fd.why, "n": fd.n}
    return d


res, call = stub.Ping.with_call(ping_pb2.PingRequest(text="hello"), metadata=[("x-who", "python")])
out["unary"] = {"text": res.text, "headers": list(res.headers),
                "answer": dict(call.initial_metadata()).get("x-answer"),
                "tail": dict(call.trailing_metadata()).get("x-tail")}

big = b"z" * 100000
res = stub.Ping(ping_pb2.PingRequest(blob=big), compression=grpc.Compression.Gzip)
out["gzip"] = res.blob == big

stream = stub.Count(ping_pb2.CountRequest(up_to=5))
out["stream"] = [m.n for m in stream]
out["streamTail"] = dict(stream.trailing_metadata()).get("x-sent")

try:
    list(stub.Count(ping_pb2.CountRequest(up_to=2, fail_code=9)))
except grpc.RpcError as e:
    out["streamError"] = error_of(e)

# The same streams with the operation detached: sent from another thread.
stream = stub.Count(ping_pb2.CountRequest(up_to=5, detach=1))
out["detached"] = [m.n for m in stream]
out["detachedTail"] = dict(stream.trailing_metadata()).get("x-sent")
try:
    list(stub.Count(ping_pb2.CountRequest(up_to=2, fail_code=9, detach=1)))
except grpc.RpcError as e:
    out["detachedError"] = error_of(e)

try:
    stub.Ping(ping_pb2.PingRequest(text="caf\u00e9 100%", fail_code="not_found"))
except grpc.RpcError as e:
    out["error"] = error_of(e)

try:
    stub.Ping(ping_pb2.PingRequest(sleep_ms=20000), timeout=0.3)
except grpc.RpcError as e:
    out["deadline"] = e.code().name

try:
    stub.Ping(ping_pb2.PingRequest(blob=b"x" * 3000000))
except grpc.RpcError as e:
    out["tooLarge"] = error_of(e)

print(json.dumps(out))
