// demo-catalog FOLDER: writes the demo's catalog into FOLDER, the product
// "KORVANE-DEMO" at version 1.2.3 whose installer is a disk image holding a
// package signed with the build's development key, and prints the path at
// which the package installs its payload, relative to the install target.
#include <exception>
#include <iostream>

#include "support/ProductCatalogWriter.h"

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::cerr << "usage: demo-catalog FOLDER" << std::endl;
        return 2;
    }
    Korvane::Test::CatalogProduct product;
    product.sku = "KORVANE-DEMO";
    product.payloadPath = "opt/korvane/KORVANE-DEMO/VERSION";
    product.payloadContent = "KORVANE-DEMO 1.2.3, installed by the Korvane updater\n";
    try
    {
        Korvane::Test::ProductCatalogWriter(argv[1]).Add(product);
    }
    catch (const std::exception& error)
    {
        std::cerr << "demo-catalog: " << error.what() << std::endl;
        return 1;
    }
    std::cout << product.payloadPath << std::endl;
    return 0;
}
