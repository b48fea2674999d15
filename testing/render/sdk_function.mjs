// A composition function written with Crossplane's TypeScript function SDK
// (installed by scripts/setup into the tools folder; QO_FN_SDK names its
// entry module). Started as `node sdk_function.mjs --insecure --address
// HOST:PORT`, as functions are.
//
// For each call it adds a desired ConfigMap named after the step's input
// "name" (default "sdk"), with data.seed set to the context's "seed" value
// when the pipeline has one, sets the context key "sdk" to "visited", and
// adds a Normal result. With input "fatal" it returns a fatal result instead.
const sdk = await import(process.env.QO_FN_SDK);
const { Resource, normal, fatal, getInput, getContextKey, setContextKey, serve } = sdk;

const compose = (req, rsp) => {
  const input = getInput(req) ?? {};
  if (input.fatal) {
    return fatal(rsp, String(input.fatal));
  }
  const name = String(input.name ?? "sdk");
  const [seed, found] = getContextKey(req, "seed");
  const data = { by: "sdk" };
  if (found) data.seed = typeof seed === "string" ? seed : JSON.stringify(seed);
  rsp.desired.resources[name] = Resource.fromJSON({
    resource: { apiVersion: "v1", kind: "ConfigMap", metadata: { name }, data },
  });
  setContextKey(rsp, "sdk", "visited");
  normal(rsp, `sdk function made ${name}`);
  return rsp;
};

serve(compose);
