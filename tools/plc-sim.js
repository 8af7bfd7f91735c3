#!/usr/bin/env node
// PLC simulator: an OPC UA server on loopback with the five pumping-log variables in namespace 3.
// Serves as the test peer of the service's OPC UA client and, with --simulate, as a stand-in PLC that
// raises a pumping event every few seconds and waits for the service's answer.
//
// Usage: node tools/plc-sim.js [--port 4840] [--host 127.0.0.1] [--pki DIR] [--token-lifetime MS]
//                              [--simulate SECONDS] [--quiet]
// Prints "plc-sim listening on opc.tcp://HOST:PORT" on standard output once it accepts connections.
// Ends on SIGINT or SIGTERM.
"use strict";

const path = require("path");
const os = require("os");
const fs = require("fs");
const {
  OPCUAServer, OPCUACertificateManager, Variant, DataType, StatusCodes,
  SecurityPolicy, MessageSecurityMode,
} = require("node-opcua");

function parseArgs(argv) {
  const opts = { port: 4840, host: "127.0.0.1", pki: "", tokenLifetime: 0, simulate: 0, quiet: false };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const next = () => {
      if (i + 1 >= argv.length) throw new Error(`missing value for ${a}`);
      return argv[++i];
    };
    switch (a) {
      case "--port": opts.port = parseInt(next(), 10); break;
      case "--host": opts.host = next(); break;
      case "--pki": opts.pki = next(); break;
      case "--token-lifetime": opts.tokenLifetime = parseInt(next(), 10); break;
      case "--simulate": opts.simulate = parseFloat(next()); break;
      case "--quiet": opts.quiet = true; break;
      case "--help":
        console.log("usage: plc-sim.js [--port N] [--host H] [--pki DIR] [--token-lifetime MS] [--simulate S] [--quiet]");
        process.exit(0);
        break;
      default: throw new Error(`unknown option ${a}`);
    }
  }
  if (!Number.isInteger(opts.port) || opts.port < 0 || opts.port > 65535) throw new Error("bad --port");
  return opts;
}

const kVariables = [
  { name: "requestStatus", dataType: DataType.UInt16, value: 0 },
  { name: "pumpstation", dataType: DataType.String, value: "Pumpstation 1" },
  { name: "source", dataType: DataType.String, value: "Tank A" },
  { name: "destination", dataType: DataType.String, value: "Tank B" },
  { name: "amount", dataType: DataType.Int32, value: 1234 },
];

async function main() {
  // A test harness may stop reading standard output after the first line.
  process.stdout.on("error", () => {});
  const opts = parseArgs(process.argv.slice(2));
  const log = (...m) => { if (!opts.quiet) console.error("plc-sim:", ...m); };

  const pki = opts.pki || fs.mkdtempSync(path.join(os.tmpdir(), "plc-sim-pki-"));
  const cm = new OPCUACertificateManager({ rootFolder: path.join(pki, "server-pki"),
                                           automaticallyAcceptUnknownCertificate: true });
  await cm.initialize();

  const serverOptions = {
    port: opts.port, host: opts.host, hostname: opts.host,
    serverCertificateManager: cm,
    securityPolicies: [SecurityPolicy.None, SecurityPolicy.Basic256Sha256],
    securityModes: [MessageSecurityMode.None, MessageSecurityMode.SignAndEncrypt],
    allowAnonymous: true,
    userManager: { isValidUser: (u, p) => u === "plcuser" && p === "plcpass" },
  };
  if (opts.tokenLifetime > 0) serverOptions.defaultSecureTokenLifetime = opts.tokenLifetime;
  const server = new OPCUAServer(serverOptions);
  await server.initialize();

  const as = server.engine.addressSpace;
  as.registerNamespace("urn:peer:dummy");                 // ns=2
  const ns = as.registerNamespace("urn:peer:pumping");    // ns=3
  const folder = ns.addFolder(as.rootFolder.objects, { browseName: "LogPumpingData" });
  const vars = {};
  for (const v of kVariables) {
    vars[v.name] = ns.addVariable({
      componentOf: folder,
      browseName: v.name,
      nodeId: `ns=3;s="LogPumpingData"."${v.name}"`,
      dataType: v.dataType,
      accessLevel: "CurrentRead | CurrentWrite",
      userAccessLevel: "CurrentRead | CurrentWrite",
      minimumSamplingInterval: 0,
      value: new Variant({ dataType: v.dataType, value: v.value }),
    });
  }

  await server.start();
  const port = server.endpoints[0].port;
  console.log(`plc-sim listening on opc.tcp://${opts.host}:${port}`);

  vars.requestStatus.on("value_changed", (dv) => log("requestStatus =", dv.value.value));

  if (opts.simulate > 0) {
    // A stand-in PLC: when idle, log a new pumping event and raise the request.
    let n = 0;
    setInterval(() => {
      const status = vars.requestStatus.readValue().value.value;
      if (status !== 0) return;
      n++;
      const set = (name, dataType, value) =>
        vars[name].setValueFromSource(new Variant({ dataType, value }), StatusCodes.Good);
      set("pumpstation", DataType.String, `Pumpstation ${1 + (n % 3)}`);
      set("source", DataType.String, `Tank ${String.fromCharCode(65 + (n % 4))}`);
      set("destination", DataType.String, "Tank Z");
      set("amount", DataType.Int32, 100 + ((n * 37) % 900));
      set("requestStatus", DataType.UInt16, 10);
      log(`event ${n} requested`);
    }, opts.simulate * 1000);
  }

  const stop = async () => {
    await server.shutdown(0);
    process.exit(0);
  };
  process.on("SIGINT", stop);
  process.on("SIGTERM", stop);
}

main().catch((e) => {
  console.error("plc-sim:", e.message);
  process.exit(2);
});
