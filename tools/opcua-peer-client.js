#!/usr/bin/env node
// node-opcua's own client doing the service's job, as the peer of bench/opcua_bench:
//   node tools/opcua-peer-client.js ENDPOINT idle     connect, one subscription at 1 s on the request
//                                                     status, a read of the server time every 25 s, idle
//   node tools/opcua-peer-client.js ENDPOINT reads N  N reads one after another; prints "read_us <mean>"
"use strict";

const { OPCUAClient, MessageSecurityMode, SecurityPolicy, AttributeIds, TimestampsToReturn } = require("node-opcua");

async function main() {
  const [endpoint, mode, count] = process.argv.slice(2);
  const client = OPCUAClient.create({
    securityMode: MessageSecurityMode.None,
    securityPolicy: SecurityPolicy.None,
    endpointMustExist: false,
    requestedSessionTimeout: 1200000,
    connectionStrategy: { initialDelay: 1000, maxDelay: 5000, maxRetry: 1000000 },
  });
  await client.connect(endpoint);
  const session = await client.createSession();
  if (mode === "reads") {
    const n = parseInt(count, 10);
    const node = { nodeId: "ns=0;i=2258", attributeId: AttributeIds.Value };
    for (let i = 0; i < 20; i++) await session.read(node);  // warm-up
    const t0 = process.hrtime.bigint();
    for (let i = 0; i < n; i++) await session.read(node);
    const t1 = process.hrtime.bigint();
    console.log(`read_us ${Number(t1 - t0) / 1000 / n}`);
    await session.close();
    await client.disconnect();
    return;
  }
  // The service asks for a keep-alive count of 3000; this client refuses counts beyond its session
  // time-out, so it asks for 300.
  const sub = await session.createSubscription2({
    requestedPublishingInterval: 1000, requestedLifetimeCount: 10000, requestedMaxKeepAliveCount: 300,
    maxNotificationsPerPublish: 10000, publishingEnabled: true, priority: 0,
  });
  const item = await sub.monitor(
    { nodeId: 'ns=3;s="LogPumpingData"."requestStatus"', attributeId: AttributeIds.Value },
    { samplingInterval: 0, queueSize: 10, discardOldest: true }, TimestampsToReturn.Both);
  item.on("changed", () => {});
  setInterval(() => { session.read({ nodeId: "ns=0;i=2258", attributeId: AttributeIds.Value }).catch(() => {}); },
              25000);
  console.log("ready");
}

main().catch((e) => { console.error(e.message); process.exit(1); });
