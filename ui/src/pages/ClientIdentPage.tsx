import { useEffect, useState } from "react";
import { callCommand } from "../bridge/ipc";

// A first page: asks the back end who this client is and shows the answer.
export default function ClientIdentPage() {
  const [ident, setIdent] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    callCommand("cmd_client_ident")
      .then((answer) => setIdent(JSON.stringify(answer)))
      .catch((e) => setError(typeof e === "string" ? e : String(e)));
  }, []);

  return (
    <main className="flex min-h-screen flex-col items-center justify-center gap-4 p-8">
      <img src="/brand/ufo.svg" alt="" className="h-16 w-16" />
      <h1 className="text-2xl font-semibold tracking-wide">OrlaNet</h1>
      {ident !== null && (
        <pre id="client-ident" className="rounded bg-slate-900 px-4 py-2 text-sm text-sky-300">
          {ident}
        </pre>
      )}
      {error !== null && (
        <p id="client-ident-error" className="text-sm text-rose-400">
          {error}
        </p>
      )}
    </main>
  );
}
