import { useEffect, useState } from "react";

// The address of the flag picture for a two-letter country code, or null when the set has none.
export async function flagUrl(code: string): Promise<string | null> {
  const { flagUrls } = await import("./flags");
  return flagUrls.get(code.trim().toUpperCase()) ?? null;
}

// The picture's address once looked up: undefined while it is being looked up, null when there is none.
function useFlagUrl(code: string): string | null | undefined {
  const [url, setUrl] = useState<string | null | undefined>(undefined);
  useEffect(() => {
    let current = true;
    flagUrl(code).then(
      (found) => current && setUrl(found),
      () => current && setUrl(null),
    );
    return () => {
      current = false;
    };
  }, [code]);
  return url;
}

// A flag at 3:2; an empty box of the same shape until (or when no) picture is found.
export function Flag({ code, className = "h-4" }: { code: string; className?: string }) {
  const url = useFlagUrl(code);
  const box = `inline-block aspect-[3/2] rounded-[2px] ${className}`;
  return url ? (
    <img src={url} alt={code.toUpperCase()} className={box} />
  ) : (
    <span aria-hidden="true" className={`${box} bg-white/5`} />
  );
}

// A line's flag: 24 px wide at 3:2 with rounded corners and a thin light ring, titled with its code; a code
// the set has no picture for shows as the code itself, small and grey, in the same width.
export function FlagIcon({ code }: { code: string }) {
  const url = useFlagUrl(code);
  if (url === null)
    return <span className="inline-block w-6 shrink-0 text-center text-[10px] text-slate-500">{code}</span>;
  if (url === undefined) return <span aria-hidden="true" className="inline-block aspect-[3/2] w-6 shrink-0" />;
  return (
    <img
      src={url}
      alt={code}
      title={code}
      className="inline-block aspect-[3/2] w-6 shrink-0 rounded-[3px] ring-1 ring-white/15"
    />
  );
}
