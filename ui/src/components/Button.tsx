import type { ButtonHTMLAttributes } from "react";

interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  // The glossy blue primary, or the rose danger button (disconnect).
  variant?: "primary" | "danger";
}

export function Button({ variant = "primary", className = "", type = "button", ...rest }: ButtonProps) {
  const look = variant === "danger" ? "orla-btn-danger" : "orla-btn";
  return <button type={type} className={`${look} rounded-xl font-medium text-white ${className}`} {...rest} />;
}
