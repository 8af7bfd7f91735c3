#!/usr/bin/env node
// PLC simulator: an OPC UA server on loopback with the five pumping-log variables in namespace 3.
// Serves as the test peer of the service's OPC UA client and, with --simulate, as a stand-in PLC that
// raises a pumping event every few seconds and waits for the service's answer.
//
// Usage: node tools/plc-sim.js [--port 4840] [--host 127.0.0.1] [--pki DIR] [--token-lifetime MS]
//                              [--simulate SECONDS] [--max-sessions N] [--events FILE]
//                              [--reject-unknown-clients] [--security-policies LIST]
//                              [--certificate PEM --private-key PEM] [--application-uri URI] [--quiet]
//                              [--layout default|station7] [--max-references-per-node N] [--refuse-browse STATUS]
//                              [--extra-nodes N] [--endless-browse-next]
// Prints "plc-sim listening on opc.tcp://HOST:PORT" on standard output once it accepts connections.
// --events appends one JSON line per session event to FILE: {"event":"create_session","requestedTimeout":..},
// {"event":"session_closed","reason":"CloseSession"|"Timeout"|...,"sessions":N} (N: the sessions the server
// still holds), {"event":"activate_refused",...}.
// --reject-unknown-clients refuses client certificates that its trust list does not hold (a PLC that
// trusts clients one by one); by default any client certificate is accepted.
// Like a conforming PLC (and unlike node-opcua's default), it refuses an identity token whose policy id is
// not one the endpoint advertises for that token type, an empty one included.
// --security-policies offers these policies, comma-separated (None, Basic256Sha256, Aes128_Sha256_RsaOaep,
// Aes256_Sha256_RsaPss; default None,Basic256Sha256), each secured one with SignAndEncrypt only.
// --certificate and --private-key give the server's own certificate and key (PEM) instead of the one it makes;
// --application-uri the ApplicationUri it announces.
// --layout station7 puts the five variables where a PLC programmed by someone else might: in namespace 4
// (urn:peer:station7) under Objects/Station7/Logger, ids ns=4;s=Station7.Logger.<name>, browse names
// RequestStatus, PumpStation, Source, Destination, Amount; beside them Station7/Tank with an "amount" of type
// Double and Station7/Tags with 30 variables; Logger organizes Station7 again (a loop). Namespace 3 stays empty.
// --max-references-per-node N answers at most N references per node in one Browse or BrowseNext (a PLC with a
// small response buffer): the rest comes through continuation points.
// --refuse-browse STATUS answers every Browse with that status (BadServiceUnsupported, BadUserAccessDenied).
// --extra-nodes N adds N Int32 variables under Objects/Bulk, 100 to a folder (a large address space).
// --endless-browse-next answers every BrowseNext with no reference and the same continuation point again (a
// broken server that a client must not follow forever).
// Ends on SIGINT or SIGTERM.
"use strict";

const path = require("path");
const os = require("os");
const fs = require("fs");
const crypto = require("crypto");
const {
  OPCUAServer, OPCUACertificateManager, Variant, DataType, StatusCodes,
  SecurityPolicy, MessageSecurityMode, BrowseResponse, BrowseNextResponse, BrowseResult,
} = require("node-opcua");

function parseArgs(argv) {
  const opts = { port: 4840, host: "127.0.0.1", pki: "", tokenLifetime: 0, simulate: 0, quiet: false,
                 maxSessions: 0, events: "", rejectUnknownClients: false,
                 securityPolicies: ["None", "Basic256Sha256"], certificate: "", privateKey: "", applicationUri: "",
                 layout: "default", maxReferencesPerNode: 0, refuseBrowse: "", extraNodes: 0,
                 endlessBrowseNext: false };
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
      case "--max-sessions": opts.maxSessions = parseInt(next(), 10); break;
      case "--events": opts.events = next(); break;
      case "--reject-unknown-clients": opts.rejectUnknownClients = true; break;
      case "--security-policies": opts.securityPolicies = next().split(",").filter((p) => p !== ""); break;
      case "--certificate": opts.certificate = next(); break;
      case "--private-key": opts.privateKey = next(); break;
      case "--application-uri": opts.applicationUri = next(); break;
      case "--layout": opts.layout = next(); break;
      case "--max-references-per-node": opts.maxReferencesPerNode = parseInt(next(), 10); break;
      case "--refuse-browse": opts.refuseBrowse = next(); break;
      case "--extra-nodes": opts.extraNodes = parseInt(next(), 10); break;
      case "--endless-browse-next": opts.endlessBrowseNext = true; break;
      case "--help":
        console.log("usage: plc-sim.js [--port N] [--host H] [--pki DIR] [--token-lifetime MS] [--simulate S]" +
                    " [--max-sessions N] [--events FILE] [--reject-unknown-clients]" +
                    " [--security-policies LIST] [--certificate PEM --private-key PEM] [--application-uri URI]" +
                    " [--layout default|station7] [--max-references-per-node N] [--refuse-browse STATUS]" +
                    " [--extra-nodes N] [--endless-browse-next] [--quiet]");
        process.exit(0);
        break;
      default: throw new Error(`unknown option ${a}`);
    }
  }
  if (!Number.isInteger(opts.port) || opts.port < 0 || opts.port > 65535) throw new Error("bad --port");
  if (opts.layout !== "default" && opts.layout !== "station7") throw new Error(`unknown layout ${opts.layout}`);
  if (opts.refuseBrowse && !(opts.refuseBrowse in StatusCodes)) throw new Error(`unknown status ${opts.refuseBrowse}`);
  for (const p of opts.securityPolicies) {
    if (!(p in SecurityPolicy)) throw new Error(`unknown security policy ${p}`);
  }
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
                                           automaticallyAcceptUnknownCertificate: !opts.rejectUnknownClients });
  await cm.initialize();

  const serverOptions = {
    port: opts.port, host: opts.host, hostname: opts.host,
    serverCertificateManager: cm,
    securityPolicies: opts.securityPolicies.map((p) => SecurityPolicy[p]),
    securityModes: opts.securityPolicies.includes("None")
      ? [MessageSecurityMode.None, MessageSecurityMode.SignAndEncrypt] : [MessageSecurityMode.SignAndEncrypt],
    allowAnonymous: true,
    userManager: { isValidUser: (u, p) => u === "plcuser" && p === "plcpass" },
  };
  if (opts.tokenLifetime > 0) serverOptions.defaultSecureTokenLifetime = opts.tokenLifetime;
  if (opts.certificate) {
    serverOptions.certificateFile = opts.certificate;
    serverOptions.privateKeyFile = opts.privateKey;
  }
  if (opts.applicationUri) serverOptions.serverInfo = { applicationUri: opts.applicationUri };
  if (opts.maxSessions > 0) serverOptions.serverCapabilities = { maxSessions: opts.maxSessions };
  const server = new OPCUAServer(serverOptions);
  await server.initialize();

  const event = (e) => {
    if (opts.events) fs.appendFileSync(opts.events, JSON.stringify(e) + "\n");
  };
  // Session events for the tests: the timeout a client asks for, and how each session ended.
  const onCreate = server._on_CreateSessionRequest.bind(server);
  server._on_CreateSessionRequest = (message, channel) => {
    const cert = message.request.clientCertificate;
    event({ event: "create_session", requestedTimeout: message.request.requestedSessionTimeout,
            sessionName: message.request.sessionName,
            clientCertificate: cert && cert.length ? crypto.createHash("sha1").update(cert).digest("hex").toUpperCase() : "" });
    return onCreate(message, channel);
  };
  server.on("newChannel", (channel) => event({ event: "channel_open", remote: channel.remotePort }));
  server.on("closeChannel", (channel) => event({ event: "channel_closed", remote: channel.remotePort }));
  server.on("create_session", (session) => {
    // Written once the server has counted the session out: "sessions" is how many it still holds.
    session.on("session_closed", (_s, _deleteSubscriptions, reason) => {
      const sessionName = session.sessionName;
      process.nextTick(() => event({ event: "session_closed", reason, sessionName,
                                     sessions: server.currentSessionCount }));
    });
  });
  // Strict identity tokens: the policy id must be one that the session's endpoint advertises for the
  // token's type. node-opcua takes an empty id as a match for any policy; conforming servers do not.
  const isValidToken = server.isValidUserIdentityToken.bind(server);
  server.isValidUserIdentityToken = (channel, session, token, signature, endpoint, callback) => {
    const type = token.constructor.name === "AnonymousIdentityToken" ? 0
      : token.constructor.name === "UserNameIdentityToken" ? 1
        : token.constructor.name === "X509IdentityToken" ? 2 : 3;
    const ok = (endpoint.userIdentityTokens || []).some((p) => p.tokenType === type && p.policyId === token.policyId);
    if (!ok) {
      event({ event: "activate_refused", tokenType: token.constructor.name, policyId: token.policyId || "" });
      log(`refused ${token.constructor.name} with policy id "${token.policyId || ""}"`);
      callback(null, StatusCodes.BadIdentityTokenInvalid);
      return;
    }
    isValidToken(channel, session, token, signature, endpoint, callback);
  };

  // Browse as a stricter or smaller PLC answers it.
  const onBrowse = server._on_BrowseRequest.bind(server);
  server._on_BrowseRequest = (message, channel) => {
    if (opts.refuseBrowse) {
      event({ event: "browse_refused" });
      return server._apply_on_SessionObject(BrowseResponse, message, channel,
        (_session, _sendResponse, sendError) => sendError(StatusCodes[opts.refuseBrowse]));
    }
    const asked = message.request.requestedMaxReferencesPerNode;
    event({ event: "browse", nodes: (message.request.nodesToBrowse || []).length, requestedMaxReferencesPerNode: asked });
    if (opts.maxReferencesPerNode > 0 && (asked === 0 || asked > opts.maxReferencesPerNode)) {
      message.request.requestedMaxReferencesPerNode = opts.maxReferencesPerNode;
    }
    return onBrowse(message, channel);
  };
  const onBrowseNext = server._on_BrowseNextRequest.bind(server);
  server._on_BrowseNextRequest = (message, channel) => {
    event({ event: "browse_next", points: (message.request.continuationPoints || []).length,
            release: message.request.releaseContinuationPoints });
    if (opts.endlessBrowseNext && !message.request.releaseContinuationPoints) {
      return server._apply_on_SessionObject(BrowseNextResponse, message, channel, (_session, sendResponse) =>
        sendResponse(new BrowseNextResponse({
          results: message.request.continuationPoints.map((cp) =>
            new BrowseResult({ statusCode: StatusCodes.Good, continuationPoint: cp, references: [] })),
        })));
    }
    return onBrowseNext(message, channel);
  };

  const as = server.engine.addressSpace;
  as.registerNamespace("urn:peer:dummy");                 // ns=2
  const ns = as.registerNamespace("urn:peer:pumping");    // ns=3
  const variable = (space, parent, browseName, nodeId, dataType, value) => space.addVariable({
    componentOf: parent,
    browseName,
    nodeId,
    dataType,
    accessLevel: "CurrentRead | CurrentWrite",
    userAccessLevel: "CurrentRead | CurrentWrite",
    minimumSamplingInterval: 0,
    value: new Variant({ dataType, value }),
  });
  const vars = {};
  if (opts.layout === "station7") {
    const ns4 = as.registerNamespace("urn:peer:station7");  // ns=4
    const station = ns4.addFolder(as.rootFolder.objects, { browseName: "Station7", nodeId: "ns=4;s=Station7" });
    const logger = ns4.addObject({ organizedBy: station, browseName: "Logger", nodeId: "ns=4;s=Station7.Logger" });
    const names = { requestStatus: "RequestStatus", pumpstation: "PumpStation", source: "Source",
                    destination: "Destination", amount: "Amount" };
    for (const v of kVariables) {
      vars[v.name] = variable(ns4, logger, names[v.name], `ns=4;s=Station7.Logger.${v.name}`, v.dataType, v.value);
    }
    const tank = ns4.addObject({ organizedBy: station, browseName: "Tank", nodeId: "ns=4;s=Station7.Tank" });
    variable(ns4, tank, "amount", "ns=4;s=Station7.Tank.amount", DataType.Double, 17.5);
    const tags = ns4.addFolder(station, { browseName: "Tags", nodeId: "ns=4;s=Station7.Tags" });
    for (let i = 0; i < 30; i++) {
      const n = String(i).padStart(2, "0");
      variable(ns4, tags, `Tag${n}`, `ns=4;s=Station7.Tags.Tag${n}`, DataType.Int32, i);
    }
    logger.addReference({ referenceType: "Organizes", nodeId: station });
  } else {
    const folder = ns.addFolder(as.rootFolder.objects, { browseName: "LogPumpingData" });
    for (const v of kVariables) {
      vars[v.name] = variable(ns, folder, v.name, `ns=3;s="LogPumpingData"."${v.name}"`, v.dataType, v.value);
    }
  }
  if (opts.extraNodes > 0) {
    const bulk = ns.addFolder(as.rootFolder.objects, { browseName: "Bulk", nodeId: "ns=3;s=Bulk" });
    let folder = null;
    for (let i = 0; i < opts.extraNodes; i++) {
      if (i % 100 === 0) {
        folder = ns.addFolder(bulk, { browseName: `Group${i / 100}`, nodeId: `ns=3;s=Bulk.Group${i / 100}` });
      }
      variable(ns, folder, `Value${i}`, `ns=3;s=Bulk.Value${i}`, DataType.Int32, i);
    }
  }

  await server.start();
  const port = server.endpoints[0].port;
  console.log(`plc-sim listening on opc.tcp://${opts.host}:${port}`);

  vars.requestStatus.on("value_changed", (dv) => log("requestStatus =", dv.value.value));

  let simulation = null;
  if (opts.simulate > 0) {
    // A stand-in PLC: when idle, log a new pumping event and raise the request.
    let n = 0;
    simulation = setInterval(() => {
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

  // The simulation ends before the server: its variables are gone once the address space is disposed.
  let stopping = false;
  const stop = async () => {
    if (stopping) return;
    stopping = true;
    if (simulation !== null) clearInterval(simulation);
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
