import { useEffect, useState } from "react";

// The address of the flag picture for a two-letter country code, or null when the set has none.
export async function flagUrl(code: string): Promise<string | null> {
  const { flagUrls } = await import("./flags");
  return flagUrls.get(code.trim().toUpperCase()) ?? null;
}

// A flag at 3:2; an empty box of the same shape until (or when no) picture is found.
export function Flag({ code, className = "h-4" }: { code: string; className?: string }) {
  const [url, setUrl] = useState<string | null>(null);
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
  const box = `inline-block aspect-[3/2] rounded-[2px] ${className}`;
  return url ? <img src={url} alt={code.toUpperCase()} className={box} /> : <span aria-hidden="true" className={`${box} bg-white/5`} />;
}
