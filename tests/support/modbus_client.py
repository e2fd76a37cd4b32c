#!/usr/bin/python3
"""A Modbus TCP client for the serve tests, on Debian's pymodbus: one request, or a load of many
concurrent clients. Prints one JSON document."""
import argparse
import json
import struct
import sys
import threading
import time

from pymodbus.client import ModbusTcpClient


def connect(args):
    client = ModbusTcpClient(args.host, port=args.port, timeout=args.timeout)
    if not client.connect():
        sys.exit(f"cannot connect to {args.host}:{args.port}")
    return client


def answer(response, **fields):
    if response.isError():
        return {"ok": False, "exception": getattr(response, "exception_code", None)}
    return {"ok": True, **fields}


def floats(registers):
    return [struct.unpack(">f", struct.pack(">HH", registers[i], registers[i + 1]))[0]
            for i in range(0, len(registers), 2)]


def float_registers(value):
    high, low = struct.unpack(">HH", struct.pack(">f", value))
    return [high, low]


def one(args):
    client = connect(args)
    kind, address = args.kind, args.address
    if kind == "write-coil":
        r = client.write_coil(address, bool(int(args.value)), slave=args.unit)
        result = answer(r)
    elif kind == "write-float":
        r = client.write_registers(address, float_registers(float(args.value)), slave=args.unit)
        result = answer(r)
    elif kind == "write-register":
        r = client.write_register(address, int(args.value), slave=args.unit)
        result = answer(r)
    elif kind == "read-input-floats":
        r = client.read_input_registers(address, 2 * args.count, slave=args.unit)
        result = answer(r) if r.isError() else answer(r, values=floats(r.registers))
    elif kind == "read-holding-floats":
        r = client.read_holding_registers(address, 2 * args.count, slave=args.unit)
        result = answer(r) if r.isError() else answer(r, values=floats(r.registers))
    elif kind == "read-coils":
        r = client.read_coils(address, args.count, slave=args.unit)
        result = answer(r) if r.isError() else answer(r, bits=[int(b) for b in r.bits[:args.count]])
    elif kind == "read-discrete":
        r = client.read_discrete_inputs(address, args.count, slave=args.unit)
        result = answer(r) if r.isError() else answer(r, bits=[int(b) for b in r.bits[:args.count]])
    else:
        sys.exit(f"unknown request {kind}")
    client.close()
    return result


def percentile(sorted_values, p):
    if not sorted_values:
        return 0.0
    return sorted_values[min(len(sorted_values) - 1, int(p / 100.0 * len(sorted_values)))]


def load(args):
    """Clients at once, each sending its writes (holding pairs to one channel, values it alone uses,
    from 0 up to below 4) with a read after each; bounded in count and in time."""
    latencies, failures, lock = [], [], threading.Lock()
    deadline = time.monotonic() + args.seconds
    written = [0] * args.clients

    def client_run(k):
        client = ModbusTcpClient(args.host, port=args.port, timeout=args.timeout)
        if not client.connect():
            with lock:
                failures.append(f"client {k}: no connection")
            return
        mine = []
        for i in range(args.writes):
            if time.monotonic() > deadline:
                break
            value = 4.0 * (k * args.writes + i) / (args.clients * args.writes)
            start = time.monotonic()
            r = client.write_registers(2 * args.channel, float_registers(value), slave=args.unit)
            mine.append(time.monotonic() - start)
            if r.isError():
                with lock:
                    failures.append(f"client {k} write {i}: {r}")
                continue
            written[k] += 1
            if args.reads:
                start = time.monotonic()
                r = client.read_input_registers(0, 2, slave=args.unit)
                mine.append(time.monotonic() - start)
                if r.isError():
                    with lock:
                        failures.append(f"client {k} read {i}: {r}")
        client.close()
        with lock:
            latencies.extend(mine)

    start = time.monotonic()
    threads = [threading.Thread(target=client_run, args=(k,)) for k in range(args.clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    took = time.monotonic() - start
    latencies.sort()
    return {"writes_acknowledged": sum(written), "requests": len(latencies), "failures": failures[:20],
            "failure_count": len(failures), "seconds": took,
            "requests_per_second": len(latencies) / took if took > 0 else 0.0,
            "p50_ms": 1000 * percentile(latencies, 50), "p99_ms": 1000 * percentile(latencies, 99),
            "max_ms": 1000 * (latencies[-1] if latencies else 0.0)}


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("kind")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--unit", type=int, default=1)
    p.add_argument("--timeout", type=float, default=10.0)
    p.add_argument("--address", type=int, default=0)
    p.add_argument("--count", type=int, default=1)
    p.add_argument("--value", default="0")
    p.add_argument("--clients", type=int, default=8)
    p.add_argument("--writes", type=int, default=500)
    p.add_argument("--channel", type=int, default=0)
    p.add_argument("--reads", action="store_true", help="a read after every write")
    p.add_argument("--seconds", type=float, default=120.0, help="the load's bound in time")
    args = p.parse_args()
    if args.kind == "load":
        result = load(args)
    else:
        result = one(args)
    print(json.dumps(result))


if __name__ == "__main__":
    main()
