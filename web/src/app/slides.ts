export interface SupportSlide {
  label: string;
  title: string;
  text: string;
  href: string;
  cta: string;
  image: string;
}

/** The featured panel's fixed slides, in rotation order. */
export const supportRealm: readonly SupportSlide[] = [
  {
    label: 'Support',
    title: 'Support the Project',
    text: 'Help us keep the project alive: Support development and server cost.',
    href: '/donate',
    cta: 'Support us',
    image: '/images/progress.webp',
  },
  {
    label: 'Progress',
    title: 'What is being improved',
    text: 'Take a look at the roadmap - including the latest changes happening.',
    href: '/changelog',
    cta: 'See roadmap',
    image: '/images/support.webp',
  },
];
