// The pictures of the provider choice; imported so the build names them by content.
import apple from '~/assets/providers/apple.png'
import email from '~/assets/providers/email.png'
import gmail from '~/assets/providers/gmail.png'
import outlook from '~/assets/providers/outlook.png'
import protonMail from '~/assets/providers/proton-mail.png'
import yahoo from '~/assets/providers/yahoo.png'

export const providerLogos = {
  gmail,
  outlook,
  yahoo,
  apple_mail: apple,
  proton: protonMail,
  other: email,
} as const

export type ProviderLogoId = keyof typeof providerLogos
