import type { ButtonHTMLAttributes } from "react";
import { Link, type LinkProps } from "react-router";

// The one look of a link, whether it goes to a page or acts like a button.
export const LINK_LOOK = "rounded text-brand-400 transition-colors hover:text-brand-300";

export function TextLink({ className = "", ...rest }: LinkProps) {
  return <Link className={`${LINK_LOOK} ${className}`} {...rest} />;
}

export function LinkButton({ className = "", type = "button", ...rest }: ButtonHTMLAttributes<HTMLButtonElement>) {
  return <button type={type} className={`${LINK_LOOK} ${className}`} {...rest} />;
}
